#!/usr/bin/env node
// A read-aloud host on the voicelines client library, one that interrupts
// itself as a user would who clicks on the next paragraph: it starts to say
// a long sentence, says another a second later, which cuts the first off,
// and shows what became of each: whether it began to sound, and whether it
// finished or was cut off. Then it closes sayline.
//
//     node read_aloud.js [FOLDER]
//
// FOLDER holds the programs: the argument, else $VOICELINES_BIN, else
// /usr/bin. A build folder, which keeps each program in a folder of its own
// name, works too. The library is the project's package `voicelines`, or,
// without one, the one in this source tree or, installed, the package's.
'use strict';

const fs = require('fs');
const path = require('path');
const { pathToFileURL } = require('url');

const FIRST = 'Once upon a time, in a house at the end of a long and winding road, ' +
  'there lived an old clockmaker who had not spoken to anyone for many years.';
const SECOND = 'Chapter two. The clockmaker opened the door.';
const INTERRUPT_AFTER_MS = 1000;

function program(folder, name) {
  const file = path.join(folder, name);
  return fs.statSync(file, { throwIfNoEntry: false })?.isDirectory() ? path.join(file, name) : file;
}

// The library: a host project's own (npm install), else the one beside this
// example: the source tree's, or, installed, the package's.
async function library() {
  try {
    return await import('voicelines');
  } catch (error) {
    if (error.code !== 'ERR_MODULE_NOT_FOUND') throw error;
  }
  const beside = [
    path.join(__dirname, '..', 'clients', 'node', 'index.js'),
    path.join(__dirname, '..', '..', '..', 'nodejs', 'voicelines', 'index.js'),
  ];
  const found = beside.find((file) => fs.existsSync(file));
  if (!found) throw new Error('the voicelines library is not installed: npm install it');
  return import(pathToFileURL(found).href);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What became of an utterance, once it is done.
async function outcome(label, utterance) {
  const sounded = await utterance.started;
  await utterance.done;
  const how = utterance.interrupted ? 'cut off' : 'finished';
  console.log(`${label}: ${sounded ? 'began to sound' : 'never sounded'}, ${how}`);
  return sounded;
}

async function main() {
  const { Sayline } = await library();
  const folder = process.argv[2] || process.env.VOICELINES_BIN || '/usr/bin';
  const sayline = new Sayline({ program: program(folder, 'sayline') });
  await sayline.ready;
  console.log('sayline ready');

  console.log(`says: ${FIRST}`);
  const first = sayline.say(FIRST);
  const firstOutcome = outcome('first', first);
  if (await first.started) console.log('first: speaking');
  await sleep(INTERRUPT_AFTER_MS);

  console.log(`says: ${SECOND}`);
  const second = sayline.say(SECOND);
  const secondOutcome = outcome('second', second);
  // The first is done as soon as the second cuts it off, before the second
  // starts: sayline says one text at a time.
  await firstOutcome;
  await secondOutcome;

  const status = await sayline.close();
  console.log(`sayline exited with ${status}`);
  return status;
}

main().then((status) => { process.exitCode = status; }, (error) => {
  console.error(`read_aloud: ${error.message}`);
  process.exitCode = 1;
});
