// Types of voicelines: hearline (speech to text) and sayline (text to speech)
// for a Node.js host. The types of Node.js itself come from @types/node.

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
/** The program's end, the last event of all. */
export interface ExitEvent extends ExitStatus { type: 'exit' }

export type HearlineEvent =
  | ReadyEvent | PartialEvent | FinalEvent | LevelEvent | RecognitionErrorEvent | ExitEvent;

export declare class VoicelinesError extends Error {}

/**
 * The program ended when it was not asked to, ended badly when asked to, or
 * could not be started at all; then `cause` holds the system's error (its
 * `code` is 'ENOENT' for a program that is not there).
 */
export declare class ProcessEndedError extends VoicelinesError {
  readonly program: 'hearline' | 'sayline';
  /** The exit status, or null when a signal ended it or it never started. */
  readonly code: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly cause?: Error & { code?: string };
}

/**
 * An error line of hearline before "ready": a start-up error, such as
 * 'Speech recognizer unavailable', after which no "ready" comes.
 */
export declare class RecognitionError extends VoicelinesError {}

/**
 * hearline, listening to the default microphone.
 *
 * Its output is read as it comes, whether or not the host takes the events.
 * Events come as EventEmitter events, each with its event object:
 * 'ready', 'partial', 'final', 'level', 'recognitionError' (the program's
 * own "error" lines) and 'exit'. 'error' is emitted, with a
 * ProcessEndedError, when the program ends without being asked to (killed,
 * say) or could not be started, and only when someone listens for it.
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
   * (the default) the open phrase, which gets no final at stop. Asked again,
   * the same end. Rejects with a ProcessEndedError when the program did not
   * end cleanly, or had ended before unasked.
   */
  stop(options?: { keepPending?: boolean }): Promise<string>;

  /**
   * Every event from now on, the last {type: 'exit'}. Events wait until they
   * are read, all of them but the levels, of which only the newest few
   * hundred are kept. The iteration ends after the exit, or throws a
   * ProcessEndedError when the program ended unasked or badly. Leaving the
   * iteration (break) stops the keeping.
   */
  events(): AsyncIterableIterator<HearlineEvent>;
  [Symbol.asyncIterator](): AsyncIterableIterator<HearlineEvent>;

  on(event: 'ready', listener: (event: ReadyEvent) => void): this;
  on(event: 'partial', listener: (event: PartialEvent) => void): this;
  on(event: 'final', listener: (event: FinalEvent) => void): this;
  on(event: 'level', listener: (event: LevelEvent) => void): this;
  on(event: 'recognitionError', listener: (event: RecognitionErrorEvent) => void): this;
  on(event: 'exit', listener: (event: ExitEvent) => void): this;
  on(event: 'error', listener: (error: ProcessEndedError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready', listener: (event: ReadyEvent) => void): this;
  once(event: 'partial', listener: (event: PartialEvent) => void): this;
  once(event: 'final', listener: (event: FinalEvent) => void): this;
  once(event: 'level', listener: (event: LevelEvent) => void): this;
  once(event: 'recognitionError', listener: (event: RecognitionErrorEvent) => void): this;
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
   * newer text or a stop) or could not sound before; never later than
   * `done`. Rejects with a ProcessEndedError when sayline ended unasked
   * first.
   */
  readonly started: Promise<boolean>;
  /**
   * Resolves when it ended or was cut off. Rejects with a
   * ProcessEndedError when sayline ended unasked first.
   */
  readonly done: Promise<void>;
  /** 'waiting' until it sounds, 'speaking', then 'done'; 'failed' when sayline ended under it. */
  readonly state: 'waiting' | 'speaking' | 'done' | 'failed';
}

/**
 * sayline: each text is spoken at once, cutting off whatever was being said.
 *
 * Events: 'ready' (with its event object), 'started' and 'done' (with the
 * Utterance), 'exit', and 'error' as for Hearline: a ProcessEndedError when
 * the program ends unasked or could not be started, emitted only when
 * someone listens for it.
 */
export declare class Sayline extends EventEmitter {
  constructor(options?: SaylineOptions);

  readonly pid: number | undefined;
  /** Resolves on "ready"; rejects with a ProcessEndedError when the program ends first. */
  readonly ready: Promise<void>;
  /** Resolves once the program has ended, however it ended. Never rejects. */
  readonly exited: Promise<ExitStatus>;
  /** The utterances not yet done, oldest first. */
  readonly outstanding: Utterance[];

  /**
   * Speaks `text`, cutting off whatever is being said; half a surrogate pair
   * in it is sent as U+FFFD. Throws, sending nothing, for a text sayline
   * would ignore: a TypeError for what is not a string, a RangeError for an
   * empty one or one longer than sayline reads (64 MiB as JSON); a ProcessEndedError once
   * sayline has ended unasked, a VoicelinesError once close() was called.
   */
  say(text: string): Utterance;
  /**
   * Silences speech at once. Resolves once every utterance sent before it is
   * done.
   */
  stop(): Promise<void>;
  /**
   * Ends sayline's input, which cuts off what it says and ends it; resolves
   * with its exit status, 0. Rejects with a ProcessEndedError when it did
   * not end cleanly. Asked again, the same end.
   */
  close(): Promise<number>;

  on(event: 'ready', listener: (event: ReadyEvent) => void): this;
  on(event: 'started' | 'done', listener: (utterance: Utterance) => void): this;
  on(event: 'exit', listener: (event: ExitEvent) => void): this;
  on(event: 'error', listener: (error: ProcessEndedError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready', listener: (event: ReadyEvent) => void): this;
  once(event: 'started' | 'done', listener: (utterance: Utterance) => void): this;
  once(event: 'exit', listener: (event: ExitEvent) => void): this;
  once(event: 'error', listener: (error: ProcessEndedError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}
