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

/** @typedef {import('./index.js').ExitStatus} ExitStatus */
/** @typedef {import('./index.js').ExitEvent} ExitEvent */
/** @typedef {import('./index.js').ProgramOptions} ProgramOptions */
/** @typedef {import('./index.js').HearlineOptions} HearlineOptions */
/** @typedef {import('./index.js').SaylineOptions} SaylineOptions */
/** @typedef {'hearline' | 'sayline'} ProgramName */
/**
 * A line of a program's output, or a dropped one: its type and what else
 * it holds.
 * @typedef {{ type: string, [member: string]: any }} WireEvent
 */

// sayline ignores a command line longer than this (without its line feed)
// as it streams in: such a text would never get its "done".
const LONGEST_COMMAND = 64 * 1024 * 1024;
// The longest line of a program's output that is read (without its line
// feed); a longer one is dropped as it streams in.
const LONGEST_LINE = 1024 * 1024;
// An iterator nobody reads keeps at most this many "level" events, the
// newest (20 a second: 15 s of them). Other events are all kept.
const MOST_BUFFERED_LEVELS = 300;
// A program's output ends with it; should a process it started hold the
// pipe open after all, the output is given up this long after the exit.
const OUTPUT_AFTER_EXIT_MS = 2000;
// How long close() and stop() wait by default.
const END_WAIT_MS = 5000;
// The longest wait a timer takes.
const LONGEST_WAIT_MS = 2 ** 31 - 1;
// A UTF-16 code unit of a surrogate pair on its own. JSON.stringify writes it
// as an escape that sayline does not take as text, and ignores the line: it
// is sent as U+FFFD instead, as sayline reads bytes that are not UTF-8.
const LONE_SURROGATES = /[\uD800-\uDFFF]/gu;
const STOP_COMMAND = '{"action":"stop"}\n';

export class VoicelinesError extends Error {
  /**
   * @param {string} message
   * @param {ErrorOptions} [options]
   */
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The program ended when it was not asked to, ended badly when asked, could
// not be started at all (then `cause` holds the system's error), or was
// closed by the host before a command ("sayline is closed").
export class ProcessEndedError extends VoicelinesError {
  /**
   * @param {ProgramName} program
   * @param {string} how
   * @param {{ code?: number | null, signal?: NodeJS.Signals | null, cause?: Error }} [end]
   */
  constructor(program, how, { code = null, signal = null, cause } = {}) {
    super(`${program} ${how}`, cause ? { cause } : undefined);
    this.program = program;
    this.code = code;
    this.signal = signal;
  }
}

// An "error" line of hearline that came before "ready": a start-up error,
// after which no "ready" comes.
export class RecognitionError extends VoicelinesError {}

// A wait that ran out of time.
export class TimeoutError extends VoicelinesError {}

/**
 * A time limit in milliseconds, as a timer takes it.
 * @param {unknown} timeout
 * @returns {number}
 */
function timeLimit(timeout) {
  if (typeof timeout !== 'number') throw new TypeError('a timeout is a number of milliseconds');
  if (!(timeout >= 0 && timeout <= LONGEST_WAIT_MS)) {
    throw new RangeError(`a timeout is from 0 to ${LONGEST_WAIT_MS} ms, not ${timeout}`);
  }
  return timeout;
}

/**
 * A result that comes once. The host's promise of it is made only when the
 * host takes it: a rejection nobody took is reported nowhere, and one that
 * the host took and left unhandled Node.js reports itself.
 * @template T
 */
class Outcome {
  /** @type {{ ok: boolean, value: any } | null} */
  #result = null;
  /** @type {Promise<T> | null} */
  #promise = null;
  /** @type {Array<(ok: boolean, value: any) => void>} */
  #callbacks = [];

  get settled() { return this.#result !== null; }
  // Whether the host took it and it is yet to settle.
  get awaited() { return this.#promise !== null && this.#result === null; }

  /** @returns {Promise<T>} */
  get promise() {
    this.#promise ??= new Promise((resolve, reject) => {
      this.when((ok, value) => (ok ? resolve(value) : reject(value)));
    });
    return this.#promise;
  }

  // Calls back once it is settled (at once when it is), without a promise.
  /** @param {(ok: boolean, value: any) => void} callback */
  when(callback) {
    if (this.#result) callback(this.#result.ok, this.#result.value);
    else this.#callbacks.push(callback);
  }

  /** @param {T} value */
  resolve(value) { this.#settle(true, value); }
  /** @param {Error} error */
  reject(error) { this.#settle(false, error); }

  /**
   * @param {boolean} ok
   * @param {any} value
   */
  #settle(ok, value) {
    if (this.#result) return;
    this.#result = { ok, value };
    for (const callback of this.#callbacks.splice(0)) callback(ok, value);
  }
}

/**
 * Emits an event; a listener that throws is thrown where the host sees it,
 * after the client has done what the event means.
 * @param {EventEmitter} emitter
 * @param {string} name
 * @param {unknown} value
 */
function emit(emitter, name, value) {
  try {
    emitter.emit(name, value);
  } catch (error) {
    process.nextTick(() => { throw error; });
  }
}

/**
 * A language tag such as "de-DE", "de_DE" or "de", as the locale name the
 * programs read from the environment ("de_DE") and as the tag they name
 * model folders by ("de-DE").
 * @param {unknown} language
 */
function languageNames(language) {
  if (typeof language !== 'string' || !/^[A-Za-z]{2,8}([-_][A-Za-z0-9]{1,8})*$/.test(language)) {
    throw new TypeError(`not a language tag: ${JSON.stringify(language)}`);
  }
  return { locale: language.replace(/-/g, '_'), tag: language.replace(/_/g, '-') };
}

// Data folders made for a model folder, removed with their process or, at
// the latest, when the host exits.
/** @type {Set<string>} */
const dataFolders = new Set();
let removesAtExit = false;

/** @param {string | null} folder */
function removeDataFolder(folder) {
  if (folder && dataFolders.delete(folder)) {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

/**
 * A private data folder in which hearline finds `modelFolder` as the model
 * of the language `tag`: <folder>/pocketsphinx/model/<tag>.
 * @param {unknown} modelFolder
 * @param {string} tag
 */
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

/**
 * The environment of a program: the base one, with the user's one language
 * (the programs take the first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG
 * that is set) and the data folder given.
 * @param {ProgramOptions} options
 * @param {string | null} dataFolder
 * @returns {NodeJS.ProcessEnv}
 */
function childEnv(options, dataFolder) {
  const env = { ...(options.env ?? process.env) };
  if (options.language !== undefined) {
    const { locale } = languageNames(options.language);
    Object.assign(env, { LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', LANG: `${locale}.UTF-8` });
  }
  if (dataFolder) env.XDG_DATA_HOME = dataFolder;
  return env;
}

/**
 * Cuts a program's output into lines, keeping at most LONGEST_LINE bytes of
 * one: a longer line is let go as it streams in, and told with its length
 * once its line feed (or the end of the output) comes.
 */
class Lines {
  /** @type {Buffer[]} */
  #pieces = [];
  #length = 0;
  #onLine;
  #onDropped;

  /**
   * @param {(line: string) => void} onLine
   * @param {(length: number) => void} onDropped
   */
  constructor(onLine, onDropped) {
    this.#onLine = onLine;
    this.#onDropped = onDropped;
  }

  /** @param {Buffer} chunk */
  write(chunk) {
    for (let start = 0; ;) {
      const end = chunk.indexOf(10, start);
      const piece = chunk.subarray(start, end === -1 ? chunk.length : end);
      this.#length += piece.length;
      if (this.#length > LONGEST_LINE) this.#pieces = [];
      else if (piece.length) this.#pieces.push(piece);
      if (end === -1) return;
      this.end();
      start = end + 1;
    }
  }

  end() {
    const pieces = this.#pieces;
    const length = this.#length;
    this.#pieces = [];
    this.#length = 0;
    if (length > LONGEST_LINE) this.#onDropped(length);
    else if (length > 0) this.#onLine(Buffer.concat(pieces, length).toString('utf8'));
  }
}

/**
 * One run of a program: its output read as it comes, its commands written
 * one line at a time, its end once, and what that end means to the host.
 */
class Run {
  /** @type {Outcome<void>} */
  ready = new Outcome();
  /** @type {Outcome<ExitStatus>} */
  exited = new Outcome();
  droppedLines = 0;
  /** @type {ExitEvent | null} */
  exit = null;
  /**
   * The program's end when the host did not ask for it, or it went badly.
   * @type {ProcessEndedError | null}
   */
  failure = null;
  // Whether the host ended the input while the program ran (stop, close).
  asked = false;
  // Whether the host ended the client.
  closed = false;
  #name;
  #emitter;
  #onEvent;
  #onEnd;
  // A line is being written: the next one waits for 'drain'.
  #blocked = false;
  /** @type {{ line: string, superseded: (() => void) | null } | null} */
  #waiting = null;
  /** @type {NodeJS.Timeout | undefined} */
  #killTimer;
  /** @type {number | null} */
  #killedAfter = null;
  #held = true;

  /**
   * @param {EventEmitter} emitter the client, which emits 'exit' and 'error'
   * @param {ProgramName} name
   * @param {string} file
   * @param {NodeJS.ProcessEnv} env
   * @param {(event: WireEvent) => void} onEvent each event, and each line dropped
   * @param {(failure: ProcessEndedError | null, exit: ExitEvent) => boolean} onEnd
   *   the end; gives whether the host took a promise that rejects with the failure
   */
  constructor(emitter, name, file, env, onEvent, onEnd) {
    this.#name = name;
    this.#emitter = emitter;
    this.#onEvent = onEvent;
    this.#onEnd = onEnd;
    // A process group of its own, so that a Ctrl-C in the host's terminal
    // reaches the host alone, which may then end it as it likes. It still
    // ends with the host, as its input ends.
    this.child = spawn(file, [], { stdio: ['pipe', 'pipe', 'ignore'], env, detached: true });
    const { child } = this;
    // Writing to a program that has ended fails (EPIPE); its end says why.
    child.stdin.on('error', () => {});
    child.stdout.on('error', () => {});
    child.stdin.on('drain', () => {
      this.#blocked = false;
      const waiting = this.#waiting;
      this.#waiting = null;
      if (waiting) this.#write(waiting.line);
    });
    // Output is read as it comes, whether or not the host takes the events:
    // a full pipe would hold up the program.
    const lines = new Lines((line) => this.#line(line), (length) => {
      this.droppedLines += 1;
      this.#onEvent({ type: 'dropped', length });
    });
    child.stdout.on('data', (chunk) => lines.write(chunk));
    child.stdout.on('end', () => lines.end());
    child.on('error', (error) => {
      // Only a failure to start ends it; others (a signal that could not be
      // sent) leave it running.
      if (child.pid === undefined) this.#end(null, null, error);
    });
    child.on('exit', () => {
      setTimeout(() => child.stdout.destroy(), OUTPUT_AFTER_EXIT_MS).unref();
    });
    child.on('close', (code, signal) => this.#end(code, signal, null));
  }

  /** @param {string} text */
  #line(text) {
    let event;
    try {
      event = JSON.parse(text);
    } catch {
      return; // not a line of the wire
    }
    if (event === null || typeof event !== 'object' || typeof event.type !== 'string') return;
    this.#onEvent(event);
  }

  /**
   * Sends a command line after the one being written. A command still
   * waiting to be written gives way to it, never sent, and is told so.
   * @param {string} line
   * @param {(() => void) | null} superseded
   */
  send(line, superseded) {
    if (this.exit) return;
    if (this.#blocked) {
      const waiting = this.#waiting;
      this.#waiting = { line, superseded };
      waiting?.superseded?.();
    } else {
      this.#write(line);
    }
  }

  /** @param {string} line */
  #write(line) {
    const { stdin } = this.child;
    if (stdin.writable) this.#blocked = !stdin.write(line);
  }

  /**
   * Ends the program's input (after `last`), once: a command still waiting
   * gives way. A program that has not ended `timeout` ms later is killed.
   * @param {string | undefined} last
   * @param {number} timeout
   */
  endInput(last, timeout) {
    if (this.closed) return;
    this.closed = true;
    if (this.exit) return;
    this.asked = true;
    const waiting = this.#waiting;
    this.#waiting = null;
    waiting?.superseded?.();
    const { stdin } = this.child;
    if (stdin.writable) {
      if (last === undefined) stdin.end();
      else stdin.end(last);
    }
    this.#killTimer = setTimeout(() => {
      this.#killedAfter = timeout;
      this.child.kill('SIGKILL');
    }, timeout);
  }

  /**
   * Whether the program's process and pipes keep the host's event loop
   * alive.
   * @param {boolean} needed
   */
  hold(needed) {
    if (needed === this.#held || this.exit) return;
    this.#held = needed;
    const { child } = this;
    if (needed) child.ref();
    else child.unref();
    for (const pipe of [child.stdin, child.stdout]) {
      // A pipe closed already holds nothing (and would wait to be opened).
      const socket = /** @type {import('node:net').Socket} */ (pipe);
      if (socket.destroyed) continue;
      if (needed) socket.ref();
      else socket.unref();
    }
  }

  /**
   * What the end means: null when the host asked for it and it went well.
   * @param {number | null} code
   * @param {NodeJS.Signals | null} signal
   * @param {Error | null} error
   */
  #describe(code, signal, error) {
    const name = this.#name;
    if (error) return new ProcessEndedError(name, `could not be started: ${error.message}`, { cause: error });
    if (this.#killedAfter !== null && signal === 'SIGKILL') {
      return new ProcessEndedError(name,
        `did not end within ${this.#killedAfter} ms of being told to, and was killed`, { signal });
    }
    if (this.asked && code === 0) return null;
    if (signal) return new ProcessEndedError(name, `was ended by ${signal}`, { signal });
    return new ProcessEndedError(name,
      code === 0 ? 'ended on its own, with status 0' : `ended with status ${code}`, { code });
  }

  /**
   * The end, once. A failure the host did not ask for is emitted as
   * 'error' to a listener; without one, unless a promise the host took
   * rejects with it, it is left to Node.js as one unhandled rejection.
   * @param {number | null} code
   * @param {NodeJS.Signals | null} signal
   * @param {Error | null} error
   */
  #end(code, signal, error) {
    if (this.exit) return;
    clearTimeout(this.#killTimer);
    this.#waiting = null;
    /** @type {ExitEvent} */
    const exit = { type: 'exit', code, signal };
    this.exit = exit;
    const failure = this.#describe(code, signal, error);
    this.failure = failure;
    const readyTaken = this.ready.awaited;
    this.ready.reject(failure ?? new ProcessEndedError(this.#name, 'is closed'));
    const taken = this.#onEnd(failure, exit) || readyTaken;
    this.exited.resolve({ code, signal });
    emit(this.#emitter, 'exit', exit);
    if (failure && !this.asked) {
      if (this.#emitter.listenerCount('error') > 0) emit(this.#emitter, 'error', failure);
      else if (!taken) Promise.reject(failure); // for Node.js to report, unhandled
    }
  }
}

/**
 * An async iterator over a program's events. Events are kept until read;
 * of the "level" events only the newest MOST_BUFFERED_LEVELS.
 * @template E
 */
class EventStream {
  /** @type {E[]} */
  #queue = [];
  #levels = 0;
  /** @type {Array<{ resolve: (result: IteratorResult<E, undefined>) => void, reject: (error: Error) => void }>} */
  #waiting = [];
  #ended = false;
  /** @type {Error | null} */
  #failure = null;
  #detach;

  /** @param {() => void} detach */
  constructor(detach) {
    this.#detach = detach;
  }

  /** @param {E} event */
  push(event) {
    if (this.#ended) return;
    const waiter = this.#waiting.shift();
    if (waiter) {
      waiter.resolve({ value: event, done: false });
      return;
    }
    this.#queue.push(event);
    if (isLevel(event) && ++this.#levels > MOST_BUFFERED_LEVELS) {
      this.#queue.splice(this.#queue.findIndex(isLevel), 1);
      this.#levels -= 1;
    }
  }

  // No more events; a failure is thrown once the kept events are read.
  /** @param {Error | null} failure */
  end(failure) {
    if (this.#ended) return;
    this.#ended = true;
    this.#failure = failure;
    this.#detach();
    for (const waiter of this.#waiting.splice(0)) this.#settle(waiter);
  }

  /** @param {{ resolve: (result: IteratorResult<E, undefined>) => void, reject: (error: Error) => void }} waiter */
  #settle(waiter) {
    if (this.#failure) {
      waiter.reject(this.#failure);
      this.#failure = null;
    } else {
      waiter.resolve({ value: undefined, done: true });
    }
  }

  /** @returns {Promise<IteratorResult<E, undefined>>} */
  next() {
    if (this.#queue.length) {
      const event = /** @type {E} */ (this.#queue.shift());
      if (isLevel(event)) this.#levels -= 1;
      return Promise.resolve({ value: event, done: false });
    }
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      if (this.#ended) this.#settle(waiter);
      else this.#waiting.push(waiter);
    });
  }

  /** @returns {Promise<IteratorResult<E, undefined>>} */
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

/** @param {unknown} event */
function isLevel(event) {
  return /** @type {WireEvent} */ (event).type === 'level';
}

export class Hearline extends EventEmitter {
  #run;
  /** @type {string | null} */
  #dataFolder = null;
  #text = '';
  #pending = '';
  #level = 0;
  // The latest final, until a partial comes: the same again is the
  // silence check's repeat of a final the recognizer marked.
  /** @type {string | null} */
  #lastFinal = null;
  /** @type {Set<EventStream<WireEvent>>} */
  #streams = new Set();

  /** @param {HearlineOptions} [options] */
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
      this.#run = new Run(this, 'hearline', program, childEnv(options, this.#dataFolder),
        (event) => this.#event(event), (failure, exit) => this.#end(failure, exit));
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
  get pid() { return this.#run.child.pid; }
  // How many lines of output were longer than 1 MiB, and dropped.
  get droppedLines() { return this.#run.droppedLines; }
  // Resolves on "ready"; rejects with a RecognitionError on a start-up error,
  // or with a ProcessEndedError when the program ends before it is ready.
  get ready() { return this.#run.ready.promise; }
  // Resolves with { code, signal } once the program has ended, however.
  get exited() { return this.#run.exited.promise; }

  /** @param {WireEvent} event */
  #event(event) {
    const { text } = event;
    switch (event.type) {
      case 'ready':
        this.#run.ready.resolve();
        break;
      case 'partial':
        if (typeof text === 'string') this.#pending = text;
        this.#lastFinal = null;
        break;
      case 'final':
        if (typeof text === 'string') {
          if (text === this.#lastFinal) return;
          this.#lastFinal = text;
          this.#text = this.#text ? `${this.#text} ${text}` : text;
          this.#pending = '';
        }
        break;
      case 'level':
        if (typeof event.rms === 'number') this.#level = event.rms;
        break;
      case 'error':
        this.#run.ready.reject(new RecognitionError(String(event.message)));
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
      case 'dropped':
        emit(this, event.type, event);
        break;
      case 'error':
        // Not 'error': that one is for the program's end, and EventEmitter
        // throws it when nobody listens.
        emit(this, 'recognitionError', event);
        break;
      default:
        break;
    }
  }

  // An iteration not left takes the failure: it throws it once read.
  /**
   * @param {ProcessEndedError | null} failure
   * @param {ExitEvent} exit
   */
  #end(failure, exit) {
    removeDataFolder(this.#dataFolder);
    const taken = this.#streams.size > 0;
    for (const stream of this.#streams) {
      stream.push(exit);
      stream.end(failure);
    }
    return taken;
  }

  // Ends the program: the stop line, and the end of its input; one that
  // has not ended `timeout` ms later is killed. Resolves with the whole
  // text once it has ended; with keepPending, the open phrase, which gets
  // no final at stop, is appended. Rejects with a ProcessEndedError when
  // the program did not end cleanly. The events that came before its end
  // can still be read from an iteration.
  /** @param {{ keepPending?: boolean, timeout?: number }} [options] */
  stop({ keepPending = true, timeout = END_WAIT_MS } = {}) {
    this.#run.endInput('stop\n', timeLimit(timeout));
    return new Promise((resolve, reject) => {
      this.#run.exited.when(() => {
        const { failure } = this.#run;
        if (failure) {
          reject(failure);
          return;
        }
        const open = keepPending ? this.#pending : '';
        resolve(this.#text && open ? `${this.#text} ${open}` : this.#text || open);
      });
    });
  }

  // Every event from now on, and last the program's end ({type: 'exit'}).
  // The iteration ends after it, or throws a ProcessEndedError when the
  // program ended unasked or badly.
  events() {
    /** @type {EventStream<WireEvent>} */
    const stream = new EventStream(() => this.#streams.delete(stream));
    const { exit } = this.#run;
    if (exit) {
      stream.push(exit);
      stream.end(this.#run.failure);
    } else {
      this.#streams.add(stream);
    }
    return stream;
  }

  [Symbol.asyncIterator]() {
    return this.events();
  }
}

// What the client knows of an utterance; `cut`: the host sent a command
// after it.
/**
 * @typedef {{
 *   started: Outcome<boolean>, done: Outcome<void>,
 *   state: 'waiting' | 'speaking' | 'done' | 'failed',
 *   interrupted: boolean | null, cut: boolean,
 * }} Inside
 */
/** @type {(utterance: Utterance) => Inside} */
let inside;

// One text given to sayline. `started` resolves true when it began to
// sound, false when it ended before; `done` resolves once it ended, and
// `interrupted` then tells whether the host cut it off. Both reject with a
// ProcessEndedError when sayline ends unasked first.
export class Utterance {
  /** @type {Inside} */
  #inside = {
    started: new Outcome(), done: new Outcome(), state: 'waiting', interrupted: null, cut: false,
  };

  static {
    inside = (utterance) => utterance.#inside;
  }

  /** @param {string} text */
  constructor(text) {
    this.text = text;
  }

  get started() { return this.#inside.started.promise; }
  get done() { return this.#inside.done.promise; }
  // 'waiting' until it sounds, 'speaking', then 'done'; 'failed' when
  // sayline ended under it.
  get state() { return this.#inside.state; }
  // null until done; then true when the host sent a newer text, a stop or
  // the end of input before its end came (or it gave way before it was
  // sent), false when nothing was sent after it.
  get interrupted() { return this.#inside.interrupted; }
}

/** @param {Utterance} utterance */
function startUtterance(utterance) {
  const known = inside(utterance);
  known.state = 'speaking';
  known.started.resolve(true);
}

/**
 * @param {Utterance} utterance
 * @param {boolean} interrupted
 */
function finishUtterance(utterance, interrupted) {
  const known = inside(utterance);
  known.state = 'done';
  known.interrupted = interrupted;
  known.started.resolve(false);
  known.done.resolve();
}

/**
 * @param {Utterance} utterance
 * @param {Error} error
 */
function failUtterance(utterance, error) {
  const known = inside(utterance);
  known.state = 'failed';
  known.started.reject(error);
  known.done.reject(error);
}

export class Sayline extends EventEmitter {
  #run;
  // The texts said and not yet done, oldest first. The events name no text:
  // "done" ends the oldest, and "started" is the oldest's, since a text cut
  // off before it sounds gets its "done" without a "started".
  /** @type {Utterance[]} */
  #outstanding = [];
  /** @type {Outcome<number> | null} */
  #closing = null;
  // stop() calls not yet settled.
  #stops = 0;

  /** @param {SaylineOptions} [options] */
  constructor(options = {}) {
    super();
    this.#run = new Run(this, 'sayline', options.program ?? 'sayline', childEnv(options, null),
      (event) => this.#event(event), (failure) => this.#end(failure));
    this.#hold();
  }

  get pid() { return this.#run.child.pid; }
  // How many lines of output were longer than 1 MiB, and dropped.
  get droppedLines() { return this.#run.droppedLines; }
  // Resolves on "ready"; rejects with a ProcessEndedError when the program
  // ends before.
  get ready() {
    const { promise } = this.#run.ready;
    this.#hold();
    return promise;
  }

  // Resolves with { code, signal } once the program has ended, however.
  get exited() { return this.#run.exited.promise; }
  // The utterances not yet done, oldest first.
  get outstanding() { return [...this.#outstanding]; }

  // The host's event loop is kept alive while there is work for the host:
  // a text outstanding, a taken ready still to come, a stop() or close()
  // still to settle.
  #hold() {
    this.#run.hold(this.#outstanding.length > 0 || this.#run.ready.awaited || this.#stops > 0
      || (this.#closing !== null && !this.#closing.settled));
  }

  /** @param {WireEvent} event */
  #event(event) {
    let utterance;
    switch (event.type) {
      case 'ready':
        this.#run.ready.resolve();
        this.#hold();
        emit(this, 'ready', event);
        break;
      case 'started':
        utterance = this.#outstanding[0];
        if (utterance?.state === 'waiting') {
          startUtterance(utterance);
          emit(this, 'started', utterance);
        }
        break;
      case 'done':
        utterance = this.#outstanding.shift();
        if (utterance) {
          finishUtterance(utterance, inside(utterance).cut);
          this.#hold();
          emit(this, 'done', utterance);
        }
        break;
      case 'dropped':
        emit(this, 'dropped', event);
        break;
      default:
        break;
    }
  }

  /** @param {ProcessEndedError | null} failure */
  #end(failure) {
    const taken = this.#stops > 0 || this.#outstanding.some(
      (utterance) => inside(utterance).started.awaited || inside(utterance).done.awaited);
    // At the end of its input sayline cuts off what it says, with a "done";
    // after a clean end, whatever is left was cut off with it.
    for (const utterance of this.#outstanding.splice(0)) {
      if (failure) {
        failUtterance(utterance, failure);
      } else {
        finishUtterance(utterance, true);
        emit(this, 'done', utterance);
      }
    }
    const closing = this.#closing;
    if (closing) this.#settleClosing(closing);
    return taken;
  }

  /** @param {Outcome<number>} closing */
  #settleClosing(closing) {
    const { failure, exit } = this.#run;
    if (failure) closing.reject(failure);
    else if (exit) closing.resolve(exit.code ?? 0);
  }

  // Why a command is refused now, if it is: once close() was called,
  // "sayline is closed"; after an end the host did not ask for, that end.
  #refusal() {
    if (this.#run.closed) return new ProcessEndedError('sayline', 'is closed');
    return this.#run.failure;
  }

  // Cuts off every text said so far: the host sends something after them.
  #cut() {
    for (const utterance of this.#outstanding) inside(utterance).cut = true;
  }

  // A text that gave way to a newer command before it was written: it is
  // done at once, cut off, before the newer one has any event.
  /** @param {Utterance} utterance */
  #superseded(utterance) {
    this.#outstanding.splice(this.#outstanding.indexOf(utterance), 1);
    finishUtterance(utterance, true);
    emit(this, 'done', utterance);
  }

  // Speaks `text`, cutting off whatever is being said; half a surrogate pair
  // in it is sent as U+FFFD. Throws, sending nothing, for a text sayline
  // would ignore (not a string, empty, or too long) and once close() was
  // called or sayline has ended.
  /** @param {string} text */
  say(text) {
    if (typeof text !== 'string') throw new TypeError('a text to say is a string');
    if (text === '') throw new RangeError('sayline ignores an empty text');
    const line = JSON.stringify({ text: text.replace(LONE_SURROGATES, '\uFFFD') });
    const length = Buffer.byteLength(line);
    if (length > LONGEST_COMMAND) {
      throw new RangeError(
        `sayline ignores a command longer than 64 MiB; this text makes one of ${length} bytes`);
    }
    const refusal = this.#refusal();
    if (refusal) throw refusal;
    this.#cut();
    const utterance = new Utterance(text);
    this.#outstanding.push(utterance);
    this.#run.send(`${line}\n`, () => this.#superseded(utterance));
    this.#hold();
    return utterance;
  }

  // Silences speech at once. Resolves once every utterance said before it
  // is done; rejects with a TimeoutError when they are not done within
  // `timeout` ms, and with a ProcessEndedError once close() was called or
  // when sayline ended unasked.
  /** @param {{ timeout?: number }} [options] */
  stop({ timeout = END_WAIT_MS } = {}) {
    timeLimit(timeout);
    const refusal = this.#refusal();
    if (refusal) return Promise.reject(refusal);
    const waited = [...this.#outstanding];
    this.#cut();
    this.#run.send(STOP_COMMAND, null);
    /** @type {Promise<void>} */
    const stopped = new Promise((resolve, reject) => {
      let settled = false;
      /** @param {Error | null} error */
      const settle = (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        this.#stops -= 1;
        this.#hold();
        if (error) reject(error);
        else resolve();
      };
      this.#stops += 1;
      const timer = setTimeout(() => settle(new TimeoutError(
        `sayline: the texts said before stop were not done within ${timeout} ms`)), timeout);
      let left = waited.length;
      if (left === 0) settle(null);
      for (const utterance of waited) {
        inside(utterance).done.when((ok, error) => {
          if (!ok) settle(error);
          else if (--left === 0) settle(null);
        });
      }
    });
    this.#hold();
    return stopped;
  }

  // Ends sayline's input, which cuts off what it says and ends it; one that
  // has not ended `timeout` ms later is killed. Resolves with its exit
  // status, 0; rejects with a ProcessEndedError when it did not end
  // cleanly.
  /** @param {{ timeout?: number }} [options] */
  close({ timeout = END_WAIT_MS } = {}) {
    timeLimit(timeout);
    if (!this.#closing) {
      const closing = new Outcome();
      this.#closing = closing;
      this.#cut();
      this.#run.endInput(undefined, timeout);
      if (this.#run.exit) this.#settleClosing(closing);
      this.#hold();
    }
    return this.#closing.promise;
  }
}
