#!/usr/bin/env node
// A host application's use of hearline and sayline from Node.js, the way an
// Electron application's main process drives a child: child_process to start
// it, readline to take its output a line at a time.
//
// Starts both processes, has sayline speak a sentence once hearline listens,
// shows what hearline hears and the microphone level as they come, and stops
// both cleanly. Where the microphone hears the speakers (or, on a test
// machine, a null sink's monitor), hearline transcribes what sayline says.
//
//     node host.js [FOLDER]
//
// FOLDER holds the two programs: the argument, else $VOICELINES_BIN, else
// /usr/bin. A build folder, which keeps each program in a folder of its own
// name, works too.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const SENTENCE = 'Please open the door and turn on the light.';
const LEVEL_EVERY_MS = 500; // hearline sends 20 levels a second; show a few
const QUIET_AFTER_SPEECH_MS = 2500; // a "final" comes 1.5 s after the last words
const WAIT_LIMIT_MS = 30000;

function program(folder, name) {
  const file = path.join(folder, name);
  return fs.statSync(file, { throwIfNoEntry: false })?.isDirectory() ? path.join(file, name) : file;
}

// A bar for a level: -60 dB empty, 0 dB full.
function meter(rms, width = 30) {
  const decibels = rms > 0 ? 20 * Math.log10(rms) : -60;
  const filled = Math.round(width * Math.min(Math.max((decibels + 60) / 60, 0), 1));
  return '[' + '#'.repeat(filled) + ' '.repeat(width - filled) + ']';
}

// Starts a process; onEvent gets each of its events, one JSON object a line,
// as it comes. `closed` settles with the exit status once its output is read;
// a process that could not be started settles it with the reason.
function start(file, onEvent) {
  const child = spawn(file, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const closed = new Promise((resolve) => {
    child.on('error', (error) => resolve(error.message));
    child.on('close', (code, signal) => resolve(signal ?? code));
  });
  // Writing to a process that has ended fails; its status tells why.
  child.stdin.on('error', () => {});
  readline.createInterface({ input: child.stdout, crlfDelay: Infinity })
    .on('line', (line) => onEvent(JSON.parse(line)));
  return { child, closed };
}

// A promise that `settle` fulfils, and that fails after WAIT_LIMIT_MS.
function signal(what) {
  let settle;
  const promise = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} in time`)), WAIT_LIMIT_MS);
    settle = () => { clearTimeout(timer); resolve(); };
  });
  return { promise, settle };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const folder = process.argv[2] || process.env.VOICELINES_BIN || '/usr/bin';
  const hearlineReady = signal('hearline ready');
  const saylineReady = signal('sayline ready');
  const speechDone = signal('sayline done');
  let lastHeard = Date.now();
  let levelShown = 0;
  let transcripts = 0;
  // The document: each "final" holds the words since the one before, so it
  // is appended; `pending` is the open phrase's latest partial. At stop the
  // open phrase gets no "final": its last partial is what was heard.
  const document = [];
  let pending = '';

  const hearline = start(program(folder, 'hearline'), (event) => {
    // Members are read by name: their order is not fixed.
    switch (event.type) {
      case 'level':
        if (Date.now() - levelShown >= LEVEL_EVERY_MS) {
          levelShown = Date.now();
          console.log(`hearline level   ${meter(event.rms)} ${event.rms.toFixed(4)}`);
        }
        break;
      case 'partial':
      case 'final':
        lastHeard = Date.now();
        transcripts += 1;
        console.log(`hearline ${event.type.padEnd(7)}  ${event.text}`);
        if (event.type === 'final') {
          document.push(event.text);
          pending = '';
        } else {
          pending = event.text;
        }
        break;
      case 'error':
        // hearline goes on after an error; this host carries on without it.
        console.log(`hearline error    ${event.message}`);
        hearlineReady.settle();
        break;
      case 'ready':
        console.log('hearline ready');
        hearlineReady.settle();
        break;
    }
  });
  const sayline = start(program(folder, 'sayline'), (event) => {
    console.log(`sayline  ${event.type}`);
    if (event.type === 'ready') saylineReady.settle();
    if (event.type === 'done') speechDone.settle();
  });

  // A process that ends before it is ready ends the host too.
  const ended = Promise.race([hearline.closed, sayline.closed]).then((status) => {
    throw new Error(`a process ended before it was ready: ${status}`);
  });
  ended.catch(() => {});
  await Promise.race([Promise.all([hearlineReady.promise, saylineReady.promise]), ended]);
  console.log(`host     says: ${SENTENCE}`);
  sayline.child.stdin.write(JSON.stringify({ text: SENTENCE }) + '\n');
  await speechDone.promise;

  // Listen on until the transcript has had time to become final.
  lastHeard = Math.max(lastHeard, Date.now());
  const deadline = Date.now() + WAIT_LIMIT_MS;
  while (Date.now() < deadline && Date.now() - lastHeard < QUIET_AFTER_SPEECH_MS) {
    await sleep(100);
  }

  // Stopping: "stop" ends hearline, the end of its input ends sayline.
  hearline.child.stdin.end('stop\n');
  sayline.child.stdin.end();
  const statuses = [await hearline.closed, await sayline.closed];
  console.log(`host     heard: ${[...document, ...(pending ? [pending] : [])].join(' ')}`);
  console.log(`host     hearline exited with ${statuses[0]}, sayline with ${statuses[1]}; ` +
              `${transcripts} transcripts`);
  return statuses.every((status) => status === 0) ? 0 : 1;
}

main().then((status) => { process.exitCode = status; }, (error) => {
  console.error(`host: ${error.message}`);
  process.exitCode = 1;
  process.exit();
});
