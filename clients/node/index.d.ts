// Types of voicelines: hearline (speech to text) and sayline (text to speech)
// for a Node.js host. The types of Node.js itself come from @types/node.
//
// Each client starts its program as a child process in a process group of
// its own (`detached`), so that a Ctrl-C in the host's terminal reaches the
// host alone and the host's SIGINT handler can still stop() or close() it;
// the program ends with the host all the same, as its input ends.
//
// Commands never block: they go out through the program's standard input
// one line at a time, and a command still waiting to be written when a
// newer one comes gives way to it (see Sayline.say). Every wait has a time
// limit: stop() and close() kill a program that has not ended in time.
//
// Failures: a failure the host did not ask for (the program could not be
// started, or ended unasked) is emitted as 'error' when someone listens for
// 'error'. Otherwise, unless the host took a promise of the client that
// rejects with it (read `ready`, `started` or `done`, called stop() or
// close(), or holds an events() iteration it has not left), it is left to
// Node.js as one unhandled rejection of a promise that rejects with the
// ProcessEndedError: Node.js prints it, `process.on('unhandledRejection')`
// sees it, and by default it ends the host. So listen for 'error', or await
// the promises. A promise the host took and left unhandled Node.js reports
// itself; one the host never took is never reported.

import { EventEmitter } from 'node:events';

/** How a program ended: its exit status, or the signal that ended it. */
export interface ExitStatus {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface ProgramOptions {
  /** The program's path; by default its name, looked up on the PATH. */
  program?: string;
  /**
   * The user's language for the program, a tag such as 'de-DE', 'de_DE' or
   * 'de'. The program is given LANGUAGE, LC_ALL and LC_MESSAGES empty and
   * LANG set to the locale ('de_DE.UTF-8'); without it, it takes the
   * language from the environment.
   */
  language?: string;
  /** The environment the program starts with; process.env by default. */
  env?: Record<string, string | undefined>;
}

export interface HearlineOptions extends ProgramOptions {
  /** 'hearline' by default. */
  program?: string;
  /**
   * A folder holding a PocketSphinx model (an acoustic-model folder, a
   * language model and a dictionary), to recognize `language` with, which
   * must be given too. hearline finds it through a private data folder
   * (XDG_DATA_HOME), removed when it ends.
   */
  modelFolder?: string;
}

export interface SaylineOptions extends ProgramOptions {
  /** 'sayline' by default. */
  program?: string;
}

export interface ReadyEvent { type: 'ready' }
/** The open phrase so far: every word heard since the last final. */
export interface PartialEvent { type: 'partial'; text: string }
/** The words heard since the previous final, to append. */
export interface FinalEvent { type: 'final'; text: string }
/** The microphone's level, 20 times a second: linear RMS, not clamped. */
export interface LevelEvent { type: 'level'; rms: number }
/** A failure that hearline reports, as a sentence for people; it runs on. */
export interface RecognitionErrorEvent { type: 'error'; message: string }
/**
 * A line of the program's output longer than 1 MiB (1048576 bytes without
 * its line feed): it was not kept, but let go as it streamed in, up to its
 * line feed; the lines after it are read as before. `length` is its length
 * in bytes.
 */
export interface DroppedEvent { type: 'dropped'; length: number }
/** The program's end, the last event of all. */
export interface ExitEvent extends ExitStatus { type: 'exit' }

export type HearlineEvent =
  | ReadyEvent | PartialEvent | FinalEvent | LevelEvent | RecognitionErrorEvent | DroppedEvent
  | ExitEvent;

export declare class VoicelinesError extends Error {}

/**
 * The program ended when it was not asked to, ended badly when asked to
 * (killed after not ending in time, say), or could not be started at all;
 * then `cause` holds the system's error (its `code` is 'ENOENT' for a
 * program that is not there). A command after Sayline.close() gets one
 * whose message is 'sayline is closed', with `code` and `signal` null.
 */
export declare class ProcessEndedError extends VoicelinesError {
  readonly program: 'hearline' | 'sayline';
  /** The exit status, or null when a signal ended it, it never started, or it is closed. */
  readonly code: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly cause?: Error & { code?: string };
}

/**
 * An error line of hearline before "ready": a start-up error, such as
 * 'Speech recognizer unavailable', after which no "ready" comes.
 */
export declare class RecognitionError extends VoicelinesError {}

/** A wait that ran out of time: Sayline.stop(). Its name is 'TimeoutError'. */
export declare class TimeoutError extends VoicelinesError {}

/**
 * How long stop() and close() wait, in milliseconds; 5000 by default. One
 * that is not a number is thrown back as a TypeError, one outside 0 to
 * 2147483647 as a RangeError, before anything is done.
 */
export interface TimeLimit {
  timeout?: number;
}

/**
 * hearline, listening to the default microphone.
 *
 * It keeps the host's event loop alive from its start until it has ended,
 * as it is listening: call stop() when done, or the host never exits.
 *
 * Its output is read as it comes, whether or not the host takes the events.
 * Events come as EventEmitter events, each with its event object:
 * 'ready', 'partial', 'final', 'level', 'recognitionError' (the program's
 * own "error" lines), 'dropped' and 'exit'. 'error' is emitted, with a
 * ProcessEndedError, when the program ends without being asked to (killed,
 * say) or could not be started, and only when someone listens for it (see
 * the failures above).
 *
 * Each final holds the words heard since the previous final. A final that
 * repeats the one before it exactly, with no partial between them (hearline's
 * silence check sends a final the recognizer marked once more), is skipped:
 * it is neither appended to `text` nor delivered as an event. The same text
 * after a partial is a final of its own.
 *
 * The events can be iterated too (`for await (const event of hearline)`).
 */
export declare class Hearline extends EventEmitter implements AsyncIterable<HearlineEvent> {
  constructor(options?: HearlineOptions);

  /** The finals so far, joined by single spaces. */
  readonly text: string;
  /** The open phrase as its latest partial shows it; '' once its final came. */
  readonly pending: string;
  /** The latest level; 0 before the first. */
  readonly level: number;
  /** The process id, once started. */
  readonly pid: number | undefined;
  /** How many lines of the program's output were dropped (see DroppedEvent). */
  readonly droppedLines: number;
  /**
   * Resolves on "ready". Rejects with a RecognitionError on a start-up error,
   * or with a ProcessEndedError when the program ends first.
   */
  readonly ready: Promise<void>;
  /** Resolves once the program has ended, however it ended. Never rejects. */
  readonly exited: Promise<ExitStatus>;

  /**
   * Ends hearline (the line "stop", then the end of its input) and resolves
   * with the whole text once it has ended: the finals, and with keepPending
   * (the default) the open phrase, which gets no final at stop. A program
   * that has not ended `timeout` ms (5000 by default) after the first
   * stop() is killed (SIGKILL), so the promise settles within about that
   * time even when hearline reads nothing: it then rejects with a
   * ProcessEndedError that says it was killed. Asked again, the same end
   * (the first call's time limit counts). Rejects with a ProcessEndedError
   * when the program did not end cleanly, or had ended before unasked.
   * Events that came before the end can still be taken from an iteration
   * after it.
   */
  stop(options?: { keepPending?: boolean } & TimeLimit): Promise<string>;

  /**
   * Every event from now on, the last {type: 'exit'}. Events wait until they
   * are read, all of them but the levels, of which only the newest few
   * hundred are kept; they can still be read after stop() and after the
   * end. The iteration ends after the exit, or throws a ProcessEndedError
   * when the program ended unasked or badly. Leaving the iteration (break)
   * stops the keeping.
   */
  events(): AsyncIterableIterator<HearlineEvent>;
  [Symbol.asyncIterator](): AsyncIterableIterator<HearlineEvent>;

  on(event: 'ready', listener: (event: ReadyEvent) => void): this;
  on(event: 'partial', listener: (event: PartialEvent) => void): this;
  on(event: 'final', listener: (event: FinalEvent) => void): this;
  on(event: 'level', listener: (event: LevelEvent) => void): this;
  on(event: 'recognitionError', listener: (event: RecognitionErrorEvent) => void): this;
  on(event: 'dropped', listener: (event: DroppedEvent) => void): this;
  on(event: 'exit', listener: (event: ExitEvent) => void): this;
  on(event: 'error', listener: (error: ProcessEndedError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready', listener: (event: ReadyEvent) => void): this;
  once(event: 'partial', listener: (event: PartialEvent) => void): this;
  once(event: 'final', listener: (event: FinalEvent) => void): this;
  once(event: 'level', listener: (event: LevelEvent) => void): this;
  once(event: 'recognitionError', listener: (event: RecognitionErrorEvent) => void): this;
  once(event: 'dropped', listener: (event: DroppedEvent) => void): this;
  once(event: 'exit', listener: (event: ExitEvent) => void): this;
  once(event: 'error', listener: (error: ProcessEndedError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * One text given to sayline.
 */
export declare class Utterance {
  private constructor();
  readonly text: string;
  /**
   * Resolves true when it began to sound, false when it was cut off (by a
   * newer text, a stop or close()) or could not sound before; never later
   * than `done`. Rejects with a ProcessEndedError when sayline ended unasked,
   * or badly at close() (killed after its time limit, say), first.
   */
  readonly started: Promise<boolean>;
  /**
   * Resolves when it ended or was cut off. Rejects with a
   * ProcessEndedError when sayline ended unasked, or badly at close(),
   * first.
   */
  readonly done: Promise<void>;
  /** 'waiting' until it sounds, 'speaking', then 'done'; 'failed' when sayline ended under it. */
  readonly state: 'waiting' | 'speaking' | 'done' | 'failed';
  /**
   * null until it is done (and when it failed); then true when the host cut
   * it off, false when it ended with nothing sent after it. sayline does not
   * say why a text ended, so true means that the host sent a newer text, a
   * stop or the end of input (close()) before its end came, or that a newer
   * command took its place before it was written; a text that finished just
   * as the host cut it counts as interrupted.
   */
  readonly interrupted: boolean | null;
}

/**
 * sayline: each text is spoken at once, cutting off whatever was being said.
 *
 * It keeps the host's event loop alive only while it has work for the
 * host: a text not yet done, a `ready` the host took and that has not come,
 * or a stop() or close() not yet settled. Otherwise its process and pipes
 * are unref'd, so a Sayline the host forgot to close() lets Node.js exit,
 * and sayline then ends as its input ends. Events (such as 'ready') do not
 * keep the loop alive by themselves.
 *
 * Events: 'ready' and 'dropped' (with their event objects), 'started' and
 * 'done' (with the Utterance), 'exit', and 'error' as for Hearline: a
 * ProcessEndedError when the program ends unasked or could not be started,
 * emitted only when someone listens for it (see the failures above).
 */
export declare class Sayline extends EventEmitter {
  constructor(options?: SaylineOptions);

  readonly pid: number | undefined;
  /** How many lines of the program's output were dropped (see DroppedEvent). */
  readonly droppedLines: number;
  /** Resolves on "ready"; rejects with a ProcessEndedError when the program ends first. */
  readonly ready: Promise<void>;
  /** Resolves once the program has ended, however it ended. Never rejects. */
  readonly exited: Promise<ExitStatus>;
  /** The utterances not yet done, oldest first. */
  readonly outstanding: Utterance[];

  /**
   * Speaks `text`, cutting off whatever is being said, and returns at once;
   * half a surrogate pair in it is sent as U+FFFD. Throws, sending nothing,
   * for a text sayline would ignore: a TypeError for what is not a string,
   * a RangeError for an empty one or one whose command line (compact JSON
   * as UTF-8) is longer than 64 MiB (67108864 bytes, which is accepted),
   * which sayline ignores; once close() was called, a ProcessEndedError
   * 'sayline is closed'; once sayline has ended unasked, a
   * ProcessEndedError that tells that end.
   *
   * Commands go out one line at a time. A text (or a stop) still waiting to
   * be written when a newer text or stop comes gives way to it: it is never
   * sent, and is done at once (started false, interrupted true, a 'done'
   * event), before the newer one has any event, even while texts said
   * before it wait for their end. So at most one line is being written and
   * one waits, even when sayline reads nothing. A text still waiting when
   * close() is called is never sent either.
   */
  say(text: string): Utterance;
  /**
   * Silences speech at once, and resolves once every utterance said before
   * it is done. Rejects with a TimeoutError when they are not all done
   * within `timeout` ms (5000 by default), with the ProcessEndedError of the
   * end when sayline ended under it, and, sending nothing, with a
   * ProcessEndedError 'sayline is closed' after close(), or that of the end
   * once sayline has ended unasked.
   */
  stop(options?: TimeLimit): Promise<void>;
  /**
   * Ends sayline's input, which cuts off what it says and ends it; resolves
   * with its exit status, 0, and what was still open is done, interrupted.
   * A program that has not ended `timeout` ms (5000 by default) later is
   * killed (SIGKILL), so the promise settles within about that time even
   * when sayline reads nothing: it then rejects with a ProcessEndedError
   * that says it was killed. Rejects with a ProcessEndedError too when it
   * did not end cleanly, or had ended before unasked. Asked again, the same
   * end (the first call's time limit counts).
   */
  close(options?: TimeLimit): Promise<number>;

  on(event: 'ready', listener: (event: ReadyEvent) => void): this;
  on(event: 'started' | 'done', listener: (utterance: Utterance) => void): this;
  on(event: 'dropped', listener: (event: DroppedEvent) => void): this;
  on(event: 'exit', listener: (event: ExitEvent) => void): this;
  on(event: 'error', listener: (error: ProcessEndedError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready', listener: (event: ReadyEvent) => void): this;
  once(event: 'started' | 'done', listener: (utterance: Utterance) => void): this;
  once(event: 'dropped', listener: (event: DroppedEvent) => void): this;
  once(event: 'exit', listener: (event: ExitEvent) => void): this;
  once(event: 'error', listener: (error: ProcessEndedError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}
