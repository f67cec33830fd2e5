// The Node.js client against the real programs, for test_client_node.py:
//
//     node client_node_cases.mjs CASE SETTINGS
//
// SETTINGS is a JSON object: the programs' paths ("hearline", "sayline") and
// what the case needs. A case checks what the client promises a host itself
// and ends with status 0, or throws. It prints one JSON object a line:
// {"step": NAME} when the test is to act (play a recording, say), which it
// answers with a line on standard input, and last {"result": {...}}, what
// the test judges with its own helpers (the words heard).
import assert from 'node:assert/strict';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  Hearline, ProcessEndedError, RecognitionError, Sayline, VoicelinesError,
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
    assert.deepEqual(order, all);
    assert.deepEqual(emitted.filter(([kind]) => kind === 'done').map(([, u]) => u), all);
    assert.deepEqual(emitted.filter(([kind]) => kind === 'started').map(([, u]) => u),
      all.slice(2));
    assert.deepEqual(say.outstanding, []);
    assert.equal(await within(say.close(), 'close'), 0);
    assert.throws(() => say.say('Too late.'), VoicelinesError);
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
    assert.ok(await rejection(say.close(), 'close') instanceof ProcessEndedError);
    assert.throws(() => say.say('Too late.'), ProcessEndedError);
    await within(say.stop(), 'stop');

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
    await sleep(200);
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

const [name, settings] = process.argv.slice(2);
if (!Object.hasOwn(cases, name)) {
  console.error(`unknown case ${name}; the cases: ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
cases[name](JSON.parse(settings ?? '{}')).then((result) => {
  print({ result });
  process.exit(0);
}, (error) => {
  console.error(error);
  process.exit(1);
});
