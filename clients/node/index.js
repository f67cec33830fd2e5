// voicelines: hearline (speech to text) and sayline (text to speech) for a
// Node.js host, such as an Electron application's main process.
//
// Each class starts its program as a child process, writes its commands to
// the program's standard input and reads its events, one JSON object a line,
// from its standard output. The wire is told in hearline(1) and sayline(1).
//
// No dependencies, and nothing newer than Node.js 18 offers.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';

// sayline ignores a line longer than this as it streams in: such a text
// would never get its "done".
const LONGEST_COMMAND = 64 * 1024 * 1024;
// An iterator nobody reads keeps at most this many "level" events, the
// newest (20 a second: 15 s of them). Other events are all kept.
const MOST_BUFFERED_LEVELS = 300;
// A program's output ends with it; should a process it started hold the
// pipe open after all, the output is given up this long after the exit.
const OUTPUT_AFTER_EXIT_MS = 2000;
// A UTF-16 code unit of a surrogate pair on its own. JSON.stringify writes it
// as an escape that sayline does not take as text, and ignores the line: it
// is sent as U+FFFD instead, as sayline reads bytes that are not UTF-8.
const LONE_SURROGATES = /[\uD800-\uDFFF]/gu;

export class VoicelinesError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The program ended when it was not asked to, ended badly when asked, or
// could not be started at all (then `cause` holds the system's error).
export class ProcessEndedError extends VoicelinesError {
  constructor(program, code, signal, cause) {
    let how;
    if (cause) {
      how = `could not be started: ${cause.message}`;
    } else if (signal) {
      how = `was ended by ${signal}`;
    } else if (code === 0) {
      how = 'ended on its own, with status 0';
    } else {
      how = `ended with status ${code}`;
    }
    super(`${program} ${how}`, cause ? { cause } : undefined);
    this.program = program;
    this.code = code;
    this.signal = signal;
  }
}

// An "error" line of hearline that came before "ready": a start-up error,
// after which no "ready" comes.
export class RecognitionError extends VoicelinesError {}

// A promise with its settling functions. The host may never await it, and a
// rejection that nobody waits for must not end the host.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  quiet(promise);
  let settled = false;
  return {
    promise,
    get settled() { return settled; },
    resolve(value) { if (!settled) { settled = true; resolve(value); } },
    reject(error) { if (!settled) { settled = true; reject(error); } },
  };
}

function quiet(promise) {
  promise.catch(() => {});
  return promise;
}

// A language tag such as "de-DE", "de_DE" or "de", as the locale name the
// programs read from the environment ("de_DE") and as the tag they name
// model folders by ("de-DE").
function languageNames(language) {
  if (typeof language !== 'string' || !/^[A-Za-z]{2,8}([-_][A-Za-z0-9]{1,8})*$/.test(language)) {
    throw new TypeError(`not a language tag: ${JSON.stringify(language)}`);
  }
  return { locale: language.replace(/-/g, '_'), tag: language.replace(/_/g, '-') };
}

// The user's one language, whatever the base environment holds: the programs
// take the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set.
function languageEnv(locale) {
  return { LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', LANG: `${locale}.UTF-8` };
}

// Data folders made for a model folder, removed with their process or, at
// the latest, when the host exits.
const dataFolders = new Set();
let removesAtExit = false;

function removeDataFolder(folder) {
  if (folder && dataFolders.delete(folder)) {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// A private data folder in which hearline finds `modelFolder` as the model
// of the language `tag`: <folder>/pocketsphinx/model/<tag>.
function dataFolderFor(modelFolder, tag) {
  if (typeof modelFolder !== 'string' || modelFolder === '') {
    throw new TypeError('modelFolder is the path of a folder');
  }
  const model = path.resolve(modelFolder);
  if (!fs.statSync(model).isDirectory()) {
    throw new TypeError(`not a folder: ${model}`);
  }
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'voicelines-model-'));
  dataFolders.add(folder);
  if (!removesAtExit) {
    removesAtExit = true;
    process.on('exit', () => { for (const each of [...dataFolders]) removeDataFolder(each); });
  }
  try {
    const models = path.join(folder, 'pocketsphinx', 'model');
    fs.mkdirSync(models, { recursive: true });
    fs.symlinkSync(model, path.join(models, tag));
  } catch (error) {
    removeDataFolder(folder);
    throw error;
  }
  return folder;
}

// The environment of a program: the base one, with the language and the
// data folder given.
function childEnv(options, dataFolder) {
  const env = { ...(options.env ?? process.env) };
  if (options.language !== undefined) {
    Object.assign(env, languageEnv(languageNames(options.language).locale));
  }
  if (dataFolder) env.XDG_DATA_HOME = dataFolder;
  return env;
}

// One running program: its events as they come, its end once.
class Channel {
  constructor(name, file, env, onEvent, onEnd) {
    this.name = name;
    this.ended = false;
    this.onEvent = onEvent;
    this.onEnd = onEnd;
    this.child = spawn(file, [], { stdio: ['pipe', 'pipe', 'ignore'], env });
    const { child } = this;
    // Writing to a program that has ended fails (EPIPE); its end says why.
    child.stdin.on('error', () => {});
    child.stdout.on('error', () => {});
    // Output is read as it comes, whether or not the host takes the events:
    // a full pipe would hold up the program.
    const decoder = new StringDecoder('utf8');
    let rest = '';
    child.stdout.on('data', (chunk) => {
      const lines = (rest + decoder.write(chunk)).split('\n');
      rest = lines.pop();
      for (const line of lines) this.line(line);
    });
    child.stdout.on('end', () => {
      const last = rest + decoder.end();
      rest = '';
      if (last) this.line(last);
    });
    child.on('error', (error) => {
      // Only a failure to start ends it; others (a signal that could not be
      // sent) leave it running.
      if (child.pid === undefined) this.end(null, null, error);
    });
    child.on('exit', () => {
      setTimeout(() => child.stdout.destroy(), OUTPUT_AFTER_EXIT_MS).unref();
    });
    child.on('close', (code, signal) => this.end(code, signal, null));
  }

  line(text) {
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return; // not a line of the wire
    }
    if (event === null || typeof event !== 'object' || typeof event.type !== 'string') return;
    try {
      this.onEvent(event);
    } catch (error) {
      // A listener of the host threw: the lines after it are still taken,
      // and the error is thrown where the host sees it.
      process.nextTick(() => { throw error; });
    }
  }

  end(code, signal, error) {
    if (this.ended) return;
    this.ended = true;
    this.onEnd(code, signal, error);
  }

  write(line) {
    if (!this.ended && this.child.stdin.writable) this.child.stdin.write(line);
  }

  endInput(line) {
    if (!this.ended && this.child.stdin.writable) this.child.stdin.end(line);
  }
}

// An async iterator over a program's events. Events are kept until read;
// of the "level" events only the newest MOST_BUFFERED_LEVELS.
class EventStream {
  #queue = [];
  #levels = 0;
  #waiting = [];
  #ended = false;
  #failure = null;
  #detach;

  constructor(detach) {
    this.#detach = detach;
  }

  push(event) {
    if (this.#ended) return;
    if (this.#waiting.length) {
      this.#waiting.shift().resolve({ value: event, done: false });
      return;
    }
    this.#queue.push(event);
    if (event.type === 'level' && ++this.#levels > MOST_BUFFERED_LEVELS) {
      this.#queue.splice(this.#queue.findIndex((each) => each.type === 'level'), 1);
      this.#levels -= 1;
    }
  }

  // No more events; a failure is thrown once the kept events are read.
  end(failure) {
    if (this.#ended) return;
    this.#ended = true;
    this.#failure = failure;
    this.#detach();
    for (const waiter of this.#waiting.splice(0)) this.#settle(waiter);
  }

  #settle(waiter) {
    if (this.#failure) {
      waiter.reject(this.#failure);
      this.#failure = null;
    } else {
      waiter.resolve({ value: undefined, done: true });
    }
  }

  next() {
    if (this.#queue.length) {
      const event = this.#queue.shift();
      if (event.type === 'level') this.#levels -= 1;
      return Promise.resolve({ value: event, done: false });
    }
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      if (this.#ended) this.#settle(waiter);
      else this.#waiting.push(waiter);
    });
  }

  return() {
    this.#queue = [];
    this.#levels = 0;
    this.#failure = null;
    this.end(null);
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() {
    return this;
  }
}

// What an 'error' listener gets when the program ended unasked; emitted only
// to a listener, so that a host without one is not thrown at.
function emitFailure(emitter, failure) {
  if (emitter.listenerCount('error') > 0) emitter.emit('error', failure);
}

export class Hearline extends EventEmitter {
  #channel;
  #dataFolder = null;
  #text = '';
  #pending = '';
  #level = 0;
  #ready = deferred();
  #exited = deferred();
  #asked = false;
  #stopping = null;
  #exit = null;
  #failure = null;
  #streams = new Set();

  constructor(options = {}) {
    super();
    const program = options.program ?? 'hearline';
    if (options.modelFolder !== undefined) {
      if (options.language === undefined) {
        throw new TypeError('a modelFolder is the model of a language: give the language too');
      }
      this.#dataFolder = dataFolderFor(options.modelFolder, languageNames(options.language).tag);
    }
    try {
      this.#channel = new Channel('hearline', program, childEnv(options, this.#dataFolder),
        (event) => this.#event(event), (code, signal, error) => this.#end(code, signal, error));
    } catch (error) {
      removeDataFolder(this.#dataFolder);
      throw error;
    }
  }

  // The finals so far, each appended with a space between.
  get text() { return this.#text; }
  // The open phrase as its latest partial shows it; '' once its final came.
  get pending() { return this.#pending; }
  // The microphone's latest level (linear RMS).
  get level() { return this.#level; }
  get pid() { return this.#channel.child.pid; }
  // Resolves on "ready"; rejects with a RecognitionError on a start-up error,
  // or with a ProcessEndedError when the program ends before it is ready.
  get ready() { return this.#ready.promise; }
  // Resolves with { code, signal } once the program has ended, however.
  get exited() { return this.#exited.promise; }

  #event(event) {
    switch (event.type) {
      case 'ready':
        this.#ready.resolve();
        break;
      case 'partial':
        if (typeof event.text === 'string') this.#pending = event.text;
        break;
      case 'final':
        if (typeof event.text === 'string') {
          this.#text = this.#text ? `${this.#text} ${event.text}` : event.text;
          this.#pending = '';
        }
        break;
      case 'level':
        if (typeof event.rms === 'number') this.#level = event.rms;
        break;
      case 'error':
        this.#ready.reject(new RecognitionError(String(event.message)));
        break;
      default:
        break;
    }
    for (const stream of this.#streams) stream.push(event);
    switch (event.type) {
      case 'ready':
      case 'partial':
      case 'final':
      case 'level':
        this.emit(event.type, event);
        break;
      case 'error':
        // Not 'error': that one is for the program's end, and EventEmitter
        // throws it when nobody listens.
        this.emit('recognitionError', event);
        break;
      default:
        break;
    }
  }

  #end(code, signal, error) {
    removeDataFolder(this.#dataFolder);
    this.#exit = { type: 'exit', code, signal };
    const clean = this.#asked && code === 0 && !error;
    this.#failure = clean ? null : new ProcessEndedError('hearline', code, signal, error);
    this.#ready.reject(this.#failure ?? new ProcessEndedError('hearline', code, signal, null));
    for (const stream of this.#streams) {
      stream.push(this.#exit);
      stream.end(this.#failure);
    }
    this.#exited.resolve({ code, signal });
    this.emit('exit', this.#exit);
    if (!this.#asked) emitFailure(this, this.#failure);
  }

  // Ends the program: the stop line, and the end of its input. Resolves with
  // the whole text once it has ended; with keepPending, the open phrase,
  // which gets no final at stop, is appended. Rejects with a
  // ProcessEndedError when the program did not end cleanly.
  stop({ keepPending = true } = {}) {
    if (!this.#stopping) {
      this.#asked = true;
      this.#channel.endInput('stop\n');
      this.#stopping = quiet(this.#exited.promise.then(() => {
        if (this.#failure) throw this.#failure;
      }));
    }
    return quiet(this.#stopping.then(() => {
      const open = keepPending ? this.#pending : '';
      return this.#text && open ? `${this.#text} ${open}` : this.#text || open;
    }));
  }

  // Every event from now on, and last the program's end ({type: 'exit'}).
  // The iteration ends after it, or throws a ProcessEndedError when the
  // program ended unasked or badly.
  events() {
    const stream = new EventStream(() => this.#streams.delete(stream));
    if (this.#exit) {
      stream.push(this.#exit);
      stream.end(this.#failure);
    } else {
      this.#streams.add(stream);
    }
    return stream;
  }

  [Symbol.asyncIterator]() {
    return this.events();
  }
}

// One text given to sayline. `started` resolves true when it began to sound,
// false when it was cut off (or could not sound) before; `done` resolves
// once it ended or was cut off. Both reject with a ProcessEndedError when
// sayline ends unasked first.
let startUtterance;
let finishUtterance;
let failUtterance;

export class Utterance {
  #started = deferred();
  #done = deferred();
  #state = 'waiting';

  static {
    startUtterance = (utterance) => {
      utterance.#state = 'speaking';
      utterance.#started.resolve(true);
    };
    finishUtterance = (utterance) => {
      utterance.#state = 'done';
      utterance.#started.resolve(false);
      utterance.#done.resolve();
    };
    failUtterance = (utterance, error) => {
      utterance.#state = 'failed';
      utterance.#started.reject(error);
      utterance.#done.reject(error);
    };
  }

  constructor(text) {
    this.text = text;
  }

  get started() { return this.#started.promise; }
  get done() { return this.#done.promise; }
  // 'waiting' until it sounds, 'speaking', then 'done'; 'failed' when
  // sayline ended under it.
  get state() { return this.#state; }
}

export class Sayline extends EventEmitter {
  #channel;
  #ready = deferred();
  #exited = deferred();
  // The texts sent and not yet done, oldest first. The events name no text:
  // "done" ends the oldest, and "started" is the oldest's, since a text cut
  // off before it sounds gets its "done" without a "started".
  #outstanding = [];
  #asked = false;
  #closing = null;
  #exit = null;
  #failure = null;

  constructor(options = {}) {
    super();
    this.#channel = new Channel('sayline', options.program ?? 'sayline', childEnv(options, null),
      (event) => this.#event(event), (code, signal, error) => this.#end(code, signal, error));
  }

  get pid() { return this.#channel.child.pid; }
  // Resolves on "ready"; rejects with a ProcessEndedError when the program
  // ends before.
  get ready() { return this.#ready.promise; }
  // Resolves with { code, signal } once the program has ended, however.
  get exited() { return this.#exited.promise; }
  // The utterances not yet done, oldest first.
  get outstanding() { return [...this.#outstanding]; }

  #event(event) {
    let utterance;
    switch (event.type) {
      case 'ready':
        this.#ready.resolve();
        this.emit('ready', event);
        break;
      case 'started':
        utterance = this.#outstanding[0];
        if (utterance?.state === 'waiting') {
          startUtterance(utterance);
          this.emit('started', utterance);
        }
        break;
      case 'done':
        utterance = this.#outstanding.shift();
        if (utterance) {
          finishUtterance(utterance);
          this.emit('done', utterance);
        }
        break;
      default:
        break;
    }
  }

  #end(code, signal, error) {
    this.#exit = { type: 'exit', code, signal };
    const clean = this.#asked && code === 0 && !error;
    this.#failure = clean ? null : new ProcessEndedError('sayline', code, signal, error);
    this.#ready.reject(this.#failure ?? new ProcessEndedError('sayline', code, signal, null));
    // At the end of its input sayline cuts off what it says, with a "done";
    // after a clean end, whatever is left ended with it.
    for (const utterance of this.#outstanding.splice(0)) {
      if (this.#failure) failUtterance(utterance, this.#failure);
      else finishUtterance(utterance);
    }
    this.#exited.resolve({ code, signal });
    this.emit('exit', this.#exit);
    if (!this.#asked) emitFailure(this, this.#failure);
  }

  // Speaks `text`, cutting off whatever is being said; half a surrogate pair
  // in it is sent as U+FFFD. Throws, sending nothing, for a text sayline
  // would ignore (not a string, empty, or too long) and once sayline has
  // ended or is closing.
  say(text) {
    if (typeof text !== 'string') throw new TypeError('a text to say is a string');
    if (text === '') throw new RangeError('an empty text is not said');
    const line = JSON.stringify({ text: text.replace(LONE_SURROGATES, '\uFFFD') });
    if (Buffer.byteLength(line) >= LONGEST_COMMAND) throw new RangeError('the text is too long');
    this.#check();
    const utterance = new Utterance(text);
    this.#outstanding.push(utterance);
    this.#channel.write(`${line}\n`);
    return utterance;
  }

  // Silences speech at once. Resolves once every utterance sent before it is
  // done (at once when sayline has ended).
  stop() {
    const waited = this.#outstanding.map((utterance) => utterance.done);
    if (!this.#exit && !this.#closing) this.#channel.write('{"action":"stop"}\n');
    return quiet(Promise.all(waited).then(() => {}));
  }

  // Ends sayline's input, which cuts off what it says and ends it. Resolves
  // with its exit status, 0; rejects with a ProcessEndedError when it did not
  // end cleanly.
  close() {
    if (!this.#closing) {
      this.#asked = true;
      this.#channel.endInput();
      this.#closing = quiet(this.#exited.promise.then(({ code }) => {
        if (this.#failure) throw this.#failure;
        return code;
      }));
    }
    return this.#closing;
  }

  #check() {
    if (this.#exit) {
      throw this.#failure ?? new VoicelinesError('sayline was closed');
    }
    if (this.#closing) throw new VoicelinesError('sayline is closing');
  }
}
