// The Node.js client against the real programs, for test_client_node.py:
//
//     node client_node_cases.mjs CASE SETTINGS
//
// SETTINGS is a JSON object: the programs' paths ("hearline", "sayline",
// and "scripted", the stand-in that misbehaves as SCRIPTED_PROGRAM says) and
// what the case needs. A case checks what the client promises a host itself
// and ends with status 0, or throws. It prints one JSON object a line:
// {"step": NAME} when the test is to act (play a recording, say), which it
// answers with a line on standard input, and last {"result": {...}}, what
// the test judges with its own helpers (the words heard).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import readline from 'node:readline';
import { setImmediate as nextTurn, setTimeout as sleep } from 'node:timers/promises';

import {
  Hearline, ProcessEndedError, RecognitionError, Sayline, TimeoutError, VoicelinesError,
} from '../../clients/node/index.js';

// Only against hangs: what is waited for comes long before.
const LIMIT_MS = 30000;
// What is heard is settled once nothing was said for this long after a final.
const SETTLE_MS = 1000;

function within(promise, what, ms = LIMIT_MS) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function print(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

let answers;
// Tells the test to act, and waits for its answer.
async function step(name) {
  answers ??= readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  print({ step: name });
  const { value, done } = await within(answers.next(), `answer to ${name}`, 120000);
  assert.ok(!done, `the test ended its input at ${name}`);
  return value;
}

// The promise's rejection, which must come.
async function rejection(promise, what) {
  try {
    await within(promise, what);
  } catch (error) {
    return error;
  }
  assert.fail(`${what} was fulfilled`);
}

// Every event of an iteration until it ends, and the error it ends with.
async function drain(iterator) {
  const events = [];
  try {
    for await (const event of iterator) events.push(event);
  } catch (error) {
    return { events, error };
  }
  return { events, error: null };
}

const without = (events, type) => events.filter((event) => event.type !== type);
const texts = (events, type) => events.filter((event) => event.type === type).map((e) => e.text);

const READY = 'line:{"type":"ready"}';
const MiB = 1024 * 1024;

// The scripted stand-in as a client's program, running `steps`.
function scripted(program, ...steps) {
  return { program, env: { ...process.env, SCRIPTED_PROGRAM: steps.join(';') } };
}

// A program that does not end when told to, as a client's options: the
// stand-in that reads nothing and ignores SIGTERM ("scripted"), or the real
// program, which the case stops with SIGSTOP once it is ready ("stopped").
function notEnding(Client, settings) {
  if (settings.way === 'scripted') return scripted(settings.scripted, READY, 'hang');
  return { program: Client === Hearline ? settings.hearline : settings.sayline };
}

// The clients whose programs do not end by themselves, until they end: a
// case that fails kills them, which would hang on after it.
const hanging = new Set();

async function readyToHang(client, way) {
  hanging.add(client);
  client.on('exit', () => hanging.delete(client));
  await within(client.ready, 'ready');
  if (way === 'stopped') process.kill(client.pid, 'SIGSTOP');
}

// The end that stop() or close() rejects with after its time limit.
function assertKilled(error, program) {
  assert.ok(error instanceof ProcessEndedError, String(error));
  assert.equal(error.program, program);
  assert.equal(error.signal, 'SIGKILL');
  assert.match(error.message, /did not end within 2000 ms of being told to, and was killed/);
}

// The unhandled rejections Node.js reports while `run` makes a client and
// acts on it, up to a turn of the event loop after that client's end, by
// when any would have been reported.
async function unhandledWhile(run) {
  const reported = [];
  const record = (reason) => reported.push(reason);
  process.on('unhandledRejection', record);
  try {
    const client = await run();
    await within(client.exited, 'the end');
    await nextTurn();
    await nextTurn();
  } finally {
    process.off('unhandledRejection', record);
  }
  return reported;
}

// The process group of a process, from /proc/PID/stat: its fifth field,
// the third after the name in parentheses.
function processGroup(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

// The memory this process holds once the garbage is collected (the test
// runs node with --expose-gc): JavaScript's heap, and the memory outside
// it (buffers); and the most memory it held so far. A collected buffer's
// memory is given back in a later turn of the event loop, so this takes
// the least of a few turns.
async function held() {
  let least = Infinity;
  for (let turn = 0; turn < 3; turn += 1) {
    await new Promise(setImmediate);
    globalThis.gc();
    const { heapUsed, external } = process.memoryUsage();
    least = Math.min(least, heapUsed + external);
  }
  return least;
}
const peak = () => process.resourceUsage().maxRSS * 1024;

const cases = {
  // sayline says each sentence into the sink that hearline listens to; the
  // client's document is every final once, in order, and stop adds the
  // open phrase.
  async converse({ hearline, sayline, sentences, pauses }) {
    const hear = new Hearline({ program: hearline, language: 'en-US' });
    const say = new Sayline({ program: sayline, language: 'en_US' });
    const finals = [];
    const problems = [];
    let lastSaid = Date.now();
    hear.on('partial', () => { lastSaid = Date.now(); });
    hear.on('final', (event) => { finals.push(event.text); lastSaid = Date.now(); });
    hear.on('recognitionError', (event) => problems.push(event.message));
    const iterated = drain(hear);
    await within(Promise.all([hear.ready, say.ready]), 'ready');
    await sleep(1000);
    for (const [index, sentence] of sentences.entries()) {
      const utterance = say.say(sentence);
      assert.equal(await within(utterance.started, 'started'), true, sentence);
      await within(utterance.done, 'done');
      await sleep((pauses[index] ?? 0) * 1000);
    }
    // Heard to the end: a final after the last words, about 1.5 s after
    // them on a quiet machine, with nothing open and nothing said for a
    // second after it, since a revised partial may follow a final at once.
    const spoken = finals.length;
    const settled = () => finals.length > spoken && hear.pending === ''
      && Date.now() - lastSaid >= SETTLE_MS;
    const deadline = Date.now() + LIMIT_MS;
    while (!settled() && Date.now() < deadline) await sleep(50);
    assert.ok(settled(), `not heard to the end: ${JSON.stringify(finals)} ${hear.pending}`);
    const stopped = await within(hear.stop(), 'stop');
    assert.equal(await within(say.close(), 'close'), 0);

    assert.deepEqual(problems, []);
    assert.equal(hear.text, finals.join(' '));
    assert.equal(stopped, [hear.text, hear.pending].filter(Boolean).join(' '));
    // The iterator saw what the listeners saw, and ended with the exit.
    const { events, error } = await within(iterated, 'the end of the iteration');
    assert.equal(error, null);
    assert.deepEqual(texts(events, 'final'), finals);
    assert.deepEqual(events.at(-1), { type: 'exit', code: 0, signal: null });
    const levels = events.filter((event) => event.type === 'level').map((event) => event.rms);
    assert.ok(levels.some((rms) => rms > 0), 'no level above 0 while speech played');
    assert.equal(hear.level, levels.at(-1));
    return { finals, stopped };
  },

  // Texts that sayline would ignore are refused before they are sent; a
  // burst of texts then resolves every utterance in order: those cut off
  // before they sounded did not start, the others did.
  async burst({ sayline, long }) {
    const say = new Sayline({ program: sayline });
    await within(say.ready, 'ready');
    const refused = [[undefined, TypeError], [7, TypeError], [{ text: 'hi' }, TypeError],
      ['', RangeError]];
    for (const [text, kind] of refused) assert.throws(() => say.say(text), kind, String(text));

    const order = [];
    const emitted = [];
    say.on('started', (utterance) => emitted.push(['started', utterance]));
    say.on('done', (utterance) => emitted.push(['done', utterance]));
    const track = (utterance) => {
      utterance.done.then(() => order.push(utterance));
      return utterance;
    };
    // Three at once: the first two are cut off before they sound.
    const burst = ['First of three.', 'Second of three.', long].map((text) => track(say.say(text)));
    assert.deepEqual(say.outstanding, burst);
    assert.equal(await within(burst[2].started, 'started'), true);
    // One more cuts off the third, which sounded; half a surrogate pair in it
    // costs nothing; a text of white space sounds nothing and starts all the
    // same; a stop cuts off the last.
    const next = track(say.say('One more, with half a pair \udc00 of surrogates.'));
    assert.equal(await within(next.started, 'started'), true);
    await within(next.done, 'done');
    const blank = track(say.say(' \t '));
    await within(blank.done, 'done');
    const last = track(say.say(long));
    assert.equal(await within(last.started, 'started'), true);
    await within(say.stop(), 'stop');
    assert.equal(last.state, 'done');
    const all = [...burst, next, blank, last];
    const started = await Promise.all(all.map((utterance) => utterance.started));
    assert.deepEqual(started, [false, false, true, true, true, true]);
    // Cut off by the text after it, or by the stop; the two that ended with
    // nothing sent after them were not.
    assert.deepEqual(all.map((utterance) => utterance.interrupted),
      [true, true, true, false, false, true]);
    assert.deepEqual(order, all);
    assert.deepEqual(emitted.filter(([kind]) => kind === 'done').map(([, u]) => u), all);
    assert.deepEqual(emitted.filter(([kind]) => kind === 'started').map(([, u]) => u),
      all.slice(2));
    assert.deepEqual(say.outstanding, []);
    const closing = say.close();
    assert.equal(await within(closing, 'close'), 0);
    // Asked again, the same end; commands after it are refused.
    assert.equal(say.close(), closing);
    const closed = { name: 'ProcessEndedError', message: 'sayline is closed', code: null, signal: null };
    assert.throws(() => say.say('Too late.'), closed);
    await assert.rejects(say.stop(), closed);
    assert.equal(say.droppedLines, 0);
    return {};
  },

  // A recording with the model given as a folder; stopped before its
  // phrase is final, the open phrase is kept.
  async openPhrase({ hearline, language, modelFolder }) {
    const hear = new Hearline({ program: hearline, language, modelFolder });
    const problems = [];
    hear.on('recognitionError', (event) => problems.push(event.message));
    // The test stops once a partial shows the recording heard to its end.
    hear.on('partial', (event) => print({ partial: event.text }));
    await within(hear.ready, 'ready');
    await step('ready');
    const pending = hear.pending;
    const stopping = hear.stop();
    // Asked again, the same end, with or without the open phrase.
    const stopped = await within(stopping, 'stop');
    assert.equal(await within(hear.stop({ keepPending: false }), 'stop'), hear.text);
    assert.equal(await within(hear.stop(), 'stop'), stopped);
    assert.deepEqual(problems, []);
    return { stopped, text: hear.text, pending };
  },

  // Programs killed under the client, and one that is not there: what
  // waits on them fails with a ProcessEndedError, nothing hangs, and
  // nothing that nobody waits for ends this host.
  async killed({ hearline, sayline, long }) {
    const listened = new Hearline({ program: hearline });
    const errors = [];
    listened.on('error', (error) => errors.push(error));
    const iterated = drain(listened.events());
    await within(listened.ready, 'ready');
    process.kill(listened.pid, 'SIGKILL');
    const { events, error } = await within(iterated, 'the end of the iteration');
    assert.ok(error instanceof ProcessEndedError, String(error));
    assert.equal(error.signal, 'SIGKILL');
    assert.deepEqual(events.at(-1), { type: 'exit', code: null, signal: 'SIGKILL' });
    assert.deepEqual(without(events, 'level').slice(0, 1), [{ type: 'ready' }]);
    assert.equal(errors.length, 1);
    assert.ok(errors[0] instanceof ProcessEndedError);
    assert.ok(await rejection(listened.stop(), 'stop') instanceof ProcessEndedError);
    assert.deepEqual(await listened.exited, { code: null, signal: 'SIGKILL' });

    // Killed before it was ready, with nobody listening.
    const early = new Hearline({ program: hearline });
    process.kill(early.pid, 'SIGKILL');
    assert.ok(await rejection(early.ready, 'ready') instanceof ProcessEndedError);

    const say = new Sayline({ program: sayline });
    await within(say.ready, 'ready');
    const speaking = say.say(long);
    assert.equal(await within(speaking.started, 'started'), true);
    // The text it speaks is left to itself: whether cut off by the next one
    // or lost with sayline, nobody waits for its end.
    const next = say.say('Not a word of this is heard.');
    process.kill(say.pid, 'SIGKILL');
    for (const promise of [next.started, next.done]) {
      const lost = await rejection(promise, 'the end of a text');
      assert.ok(lost instanceof ProcessEndedError, String(lost));
      assert.equal(lost.signal, 'SIGKILL');
    }
    assert.equal(next.state, 'failed');
    assert.ok(await rejection(say.stop(), 'stop') instanceof ProcessEndedError);
    assert.ok(await rejection(say.close(), 'close') instanceof ProcessEndedError);
    assert.throws(() => say.say('Too late.'), ProcessEndedError);

    // A program that is not there cannot start.
    for (const Client of [Hearline, Sayline]) {
      const absent = new Client({ program: '/nonexistent/voicelines-program' });
      const failure = await rejection(absent.ready, 'ready');
      assert.ok(failure instanceof ProcessEndedError, String(failure));
      assert.equal(failure.cause?.code, 'ENOENT');
    }
    // A language hearline has no model for is its start-up error.
    const unknown = new Hearline({ program: hearline, language: 'qq-QQ' });
    const unavailable = await rejection(unknown.ready, 'ready');
    assert.ok(unavailable instanceof RecognitionError, String(unavailable));
    assert.equal(unavailable.message, 'Speech recognizer unavailable');
    assert.equal(await within(unknown.stop(), 'stop'), '');
    // Any rejection left unhandled would end this process by now.
    await nextTurn();
    await nextTurn();
    return {};
  },

  // stop() and close() of a program that does not end when told to settle
  // all the same: it is killed after their time limit. Events that came
  // before can still be read after stop(), and commands are refused.
  async unending(settings) {
    const { way } = settings;
    const hear = new Hearline(notEnding(Hearline, settings));
    const kept = hear.events();
    await readyToHang(hear, way);
    assertKilled(await rejection(hear.stop({ timeout: 2000 }), 'stop'), 'hearline');
    assertKilled(await rejection(hear.stop(), 'stop'), 'hearline');
    assert.deepEqual(await within(hear.exited, 'the end'), { code: null, signal: 'SIGKILL' });
    const { events, error } = await within(drain(kept), 'the iteration');
    assertKilled(error, 'hearline');
    assert.deepEqual(without(events, 'level'),
      [{ type: 'ready' }, { type: 'exit', code: null, signal: 'SIGKILL' }]);

    const say = new Sayline(notEnding(Sayline, settings));
    await readyToHang(say, way);
    const closing = say.close({ timeout: 2000 });
    assertKilled(await rejection(closing, 'close'), 'sayline');
    assert.equal(say.close(), closing);
    assert.throws(() => say.say('Too late.'), { message: 'sayline is closed' });
    return {};
  },

  // Texts to a sayline that reads nothing: say() returns at once, and each
  // text still waiting to be written when the next comes is done at once,
  // never sent, in order. Memory stays bounded, and close() settles.
  async superseded(settings) {
    const say = new Sayline(notEnding(Sayline, settings));
    await readyToHang(say, settings.way);
    const done = [];
    say.on('done', (utterance) => done.push(utterance));
    const text = 'Many words. '.repeat(MiB / 12);
    const before = await held();
    const said = Array.from({ length: 100 }, () => say.say(text));
    const grown = (await held()) - before;
    // The first is being written, the last waits; those between gave way.
    const between = said.slice(1, -1);
    assert.deepEqual(done, between);
    for (const utterance of between) {
      assert.equal(utterance.state, 'done');
      assert.equal(utterance.interrupted, true);
      assert.equal(await utterance.started, false);
    }
    assert.deepEqual(say.outstanding, [said[0], said.at(-1)]);
    assert.equal(said[0].interrupted, null);
    // 100 MB of text went to say(); held, it would be here.
    assert.ok(grown < 20 * MiB, `memory held grew by ${grown} bytes`);
    assertKilled(await rejection(say.close({ timeout: 2000 }), 'close'), 'sayline');
    // Killed with the first still being written: that one failed; the last,
    // which waited, was never sent and was cut off by close().
    assert.ok(await rejection(said[0].done, 'done') instanceof ProcessEndedError);
    assert.equal(said[0].state, 'failed');
    await within(said.at(-1).done, 'done');
    assert.equal(said.at(-1).interrupted, true);
    assert.deepEqual(done, said.slice(1));
    return {};
  },

  // A line of output longer than 1 MiB is dropped as it streams in and
  // reported in its place; the lines after it are read as before, and
  // memory stays bounded against 200 MB without a line feed.
  async dropped({ scripted: standIn }) {
    const [before, peakBefore] = [await held(), peak()];
    const hear = new Hearline(scripted(standIn, READY, 'bytes:209715200', 'line:',
      'line:{"type":"final","text":"after"}'));
    const emitted = [];
    hear.on('dropped', (event) => emitted.push(event));
    const iterated = [];
    await within((async () => {
      for await (const event of hear) {
        iterated.push(event);
        if (event.type === 'final') break;
      }
    })(), 'the line after the long one');
    const [grown, peakGrown] = [(await held()) - before, peak() - peakBefore];
    const dropped = { type: 'dropped', length: 209715200 };
    assert.deepEqual(iterated, [{ type: 'ready' }, dropped, { type: 'final', text: 'after' }]);
    assert.deepEqual(emitted, [dropped]);
    assert.equal(hear.droppedLines, 1);
    assert.equal(await within(hear.stop(), 'stop'), 'after');
    assert.ok(grown < 20 * MiB, `memory held grew by ${grown} bytes`);
    assert.ok(peakGrown < 150 * MiB, `the most memory held grew by ${peakGrown} bytes`);

    // Up to 1 MiB a line is read; one byte more is dropped. A line of
    // sayline's in between is read before its "done".
    for (const [length, count] of [[MiB, 0], [MiB + 1, 1]]) {
      const say = new Sayline(scripted(standIn, READY, 'read-lines:1', `bytes:${length}`,
        'line:', 'line:{"type":"done"}'));
      const events = [];
      say.on('dropped', (event) => events.push(event));
      say.on('done', () => events.push('done'));
      await within(say.say('Hello.').done, 'done');
      assert.equal(say.droppedLines, count);
      assert.deepEqual(events, [...(count ? [{ type: 'dropped', length }] : []), 'done']);
      assert.equal(await within(say.close(), 'close'), 0);
    }
    return {};
  },

  // A failure the host did not ask for always surfaces, once: as 'error'
  // to a listener; else, unless a promise the host took rejects with it, as
  // one unhandled rejection. Promises nobody took are not reported.
  async failures({ hearline, sayline, scripted: standIn }) {
    const absent = { program: '/nonexistent/voicelines-program' };
    const exits = scripted(standIn, READY, 'exit:3');
    const unwaited = (say) => { say.say('Nobody waits for this.'); };
    const kill = async (client) => {
      await within(client.ready, 'ready');
      process.kill(client.pid, 'SIGKILL');
    };
    const enoent = (error) => assert.equal(error.cause?.code, 'ENOENT');
    const status3 = (error) => assert.equal(error.code, 3);
    const sigkill = (error) => assert.equal(error.signal, 'SIGKILL');
    // What the host does with a new client, and how the failure must read.
    const unreported = [
      ['an absent sayline, a text nobody waits for', Sayline, absent, unwaited, enoent],
      ['an absent hearline', Hearline, absent, () => {}, enoent],
      ['a sayline that ends on its own, a text nobody waits for', Sayline, exits, unwaited, status3],
      ['a hearline that ends on its own', Hearline, exits, () => {}, status3],
      ['a sayline killed', Sayline, { program: sayline }, kill, sigkill],
      ['a hearline killed', Hearline, { program: hearline }, kill, sigkill],
    ];
    for (const [what, Client, options, act, check] of unreported) {
      // Nobody listens, nothing the host took rejects: one unhandled rejection.
      let client;
      const reported = await unhandledWhile(async () => {
        client = new Client(options);
        await act(client);
        return client;
      });
      assert.equal(reported.length, 1, `${what}: ${reported}`);
      assert.ok(reported[0] instanceof ProcessEndedError, `${what}: ${reported[0]}`);
      check(reported[0]);
      // With a listener: one 'error', and no unhandled rejection.
      const errors = [];
      assert.deepEqual(await unhandledWhile(async () => {
        client = new Client(options);
        client.on('error', (error) => errors.push(error));
        await act(client);
        return client;
      }), [], what);
      assert.equal(errors.length, 1, what);
      assert.ok(errors[0] instanceof ProcessEndedError, what);
      check(errors[0]);
    }
    // A promise the host took, and handled, rejects with it: nothing more.
    const handled = [
      ['ready awaited', Sayline, absent, async (say) => {
        try {
          await say.ready;
          assert.fail('ready');
        } catch (error) {
          enoent(error);
        }
      }],
      ['a text awaited', Sayline, exits, (say) => assert.rejects(say.say('Waited for.').done,
        ProcessEndedError)],
      ['an iteration', Hearline, exits, async (hear) => status3((await drain(hear)).error)],
    ];
    for (const [what, Client, options, act] of handled) {
      assert.deepEqual(await unhandledWhile(async () => {
        const client = new Client(options);
        await act(client);
        return client;
      }), [], what);
    }
    return {};
  },

  // The programs run in process groups of their own: a Ctrl-C in the
  // host's terminal (SIGINT to its process group) reaches the host alone,
  // whose handler then ends them cleanly.
  async processGroup({ hearline, sayline }) {
    const hear = new Hearline({ program: hearline });
    const say = new Sayline({ program: sayline });
    await within(Promise.all([hear.ready, say.ready]), 'ready');
    for (const client of [hear, say]) {
      assert.notEqual(processGroup(client.pid), processGroup(process.pid));
      assert.equal(processGroup(client.pid), client.pid);
    }
    const ended = new Promise((resolve) => {
      process.once('SIGINT', () => resolve(Promise.all([say.close(), hear.stop()])));
    });
    await step('ready');
    const [code, text] = await within(ended, 'the end after SIGINT');
    assert.equal(code, 0);
    assert.equal(typeof text, 'string');
    return {};
  },

  // A Sayline with nothing to do, never closed, lets this process end by
  // itself; the test sees sayline end after it.
  async forgotten({ sayline }) {
    const say = new Sayline({ program: sayline });
    await within(say.ready, 'ready');
    await within(say.say('Hi.').done, 'done');
    return { pid: say.pid };
  },

  // A Hearline keeps this process alive until it has ended, though nothing
  // but its events waits for it.
  async listening({ hearline }) {
    const hear = new Hearline({ program: hearline });
    await new Promise((resolve) => { hear.once('ready', resolve); });
    return { text: await hear.stop() };
  },

  // The commands sayline would ignore, the time limit of stop() and the
  // commands after close(), against the stand-in, which answers the first
  // text it reads with "done" and nothing else.
  async commands({ scripted: standIn }) {
    const say = new Sayline(scripted(standIn, READY, 'read-lines:1', 'line:{"type":"done"}'));
    // A command line of 64 MiB is sayline's longest; one byte more is
    // refused, sending nothing.
    const longest = 'a'.repeat(64 * MiB - '{"text":""}'.length);
    assert.throws(() => say.say(`${longest}b`), {
      name: 'RangeError',
      message: 'sayline ignores a command longer than 64 MiB; this text makes one of 67108865 bytes',
    });
    const taken = say.say(longest);
    await within(taken.done, 'done');
    assert.deepEqual([await taken.started, taken.interrupted], [false, false]);
    for (const [options, name] of [[{ timeout: -1 }, 'RangeError'], [{ timeout: '1' }, 'TypeError']]) {
      assert.throws(() => say.stop(options), { name }, JSON.stringify(options));
      assert.throws(() => say.close(options), { name }, JSON.stringify(options));
    }
    // The stand-in answers nothing more: stop() runs out of time.
    const unanswered = say.say('Never done.');
    const late = await rejection(say.stop({ timeout: 500 }), 'stop');
    assert.ok(late instanceof TimeoutError && late instanceof VoicelinesError, String(late));
    assert.equal(late.name, 'TimeoutError');
    assert.equal(unanswered.state, 'waiting');
    assert.equal(await within(say.close(), 'close'), 0);
    assert.equal(unanswered.interrupted, true);
    return {};
  },

  // A final that repeats the one before exactly, with no partial between,
  // is the silence check's repeat and is skipped; after a partial, or after
  // another final, the same text is a final of its own.
  async repeatedFinal({ scripted: standIn }) {
    const final = (text) => `line:{"type":"final","text":"${text}"}`;
    const partial = (text) => `line:{"type":"partial","text":"${text}"}`;
    const hear = new Hearline(scripted(standIn, READY, partial('Alpha'), final('Alpha'),
      'line:{"type":"level","rms":0.5}', final('Alpha'), partial('Bravo'), final('Bravo'),
      partial('Bravo'), final('Bravo'), final('Bravo'), final('Charlie'), final('Bravo'),
      partial('Delta')));
    const heard = [];
    hear.on('final', (event) => heard.push(event.text));
    const iterated = drain(hear);
    await within(new Promise((resolve) => { hear.on('partial', (e) => e.text === 'Delta' && resolve()); }),
      'the last partial');
    const finals = ['Alpha', 'Bravo', 'Bravo', 'Charlie', 'Bravo'];
    assert.equal(await within(hear.stop(), 'stop'), [...finals, 'Delta'].join(' '));
    assert.deepEqual(heard, finals);
    assert.equal(hear.text, finals.join(' '));
    assert.deepEqual(texts((await within(iterated, 'the iteration')).events, 'final'), finals);
    return {};
  },

  // The host reads nothing (no listener, an iterator it leaves alone) while
  // recordings play for 20 s: nothing stalls, the text has every final,
  // and stop ends it.
  async unread({ hearline }) {
    const hear = new Hearline({ program: hearline, language: 'en-US' });
    const left = hear.events();
    let lastFinal = null;
    hear.on('final', () => { lastFinal = Date.now(); });
    await within(hear.ready, 'ready');
    await step('ready');
    // The recordings have played: heard to the end, with nothing open.
    const played = Date.now();
    const settled = () => lastFinal !== null && lastFinal > played && hear.pending === ''
      && Date.now() - lastFinal >= SETTLE_MS;
    const deadline = Date.now() + LIMIT_MS;
    while (!settled() && Date.now() < deadline) await sleep(50);
    const stopped = await within(hear.stop(), 'stop', 10000);
    const { events, error } = await within(drain(left), 'the iteration');
    assert.equal(error, null);
    // Every event but the levels was kept; of those only the newest.
    assert.deepEqual(texts(events, 'final').join(' '), hear.text);
    const levels = events.filter((event) => event.type === 'level');
    assert.ok(levels.length > 0 && levels.length < 20 * 20, `${levels.length} levels kept`);
    assert.equal(levels.at(-1).rms, hear.level);
    assert.deepEqual(events.at(-1), { type: 'exit', code: 0, signal: null });
    assert.equal(stopped, [hear.text, hear.pending].filter(Boolean).join(' '));
    return { text: hear.text, stopped };
  },
};

// The cases after which this process is to end by itself, with nothing
// left to keep its event loop alive.
const ENDS_BY_ITSELF = new Set(['forgotten', 'listening']);

const [name, settings] = process.argv.slice(2);
if (!Object.hasOwn(cases, name)) {
  console.error(`unknown case ${name}; the cases: ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
cases[name](JSON.parse(settings ?? '{}')).then((result) => {
  print({ result });
  if (!ENDS_BY_ITSELF.has(name)) process.exit(0);
}, (error) => {
  console.error(error);
  for (const client of hanging) process.kill(client.pid, 'SIGKILL');
  process.exit(1);
});
