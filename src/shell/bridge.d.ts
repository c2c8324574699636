// The script interface the shell places in every page of its own origin (orvex://localhost, main frame
// only) as `window.__ORVEX__`. The interface reaches it through ui/src/bridge/ only.
// Every operation acts on the page's own window. Every call returns a promise; a failed call rejects
// with a string (the error text).

export interface Entry {
  path: string;            // full path
  name: string;            // file name
  children?: Entry[];      // present only for directories (a link to one included); a link's stay empty
  isSymlink?: true;        // present only for symbolic links, which no listing follows into
}

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
  windowLabel: string;
}

export interface OrvexGlobal {
  // A command of the native command table. Resolves with its JSON answer, rejects with its error text.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;

  event: {
    // Takes effect at once (page-local table), so an event emitted right after cannot be missed.
    // Resolves to the unlisten function.
    listen<T = unknown>(name: string, handler: (e: ShellEvent<T>) => void): Promise<() => void>;
  };

  window: {
    label: string;                                    // "main" or "splashscreen"
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    isResizable(): Promise<boolean>;
    hide(): Promise<void>;
    close(): Promise<void>;
    setSize(size: { width: number; height: number }): Promise<void>;   // inner size, logical px
    center(): Promise<void>;
    setFocus(): Promise<void>;
    innerSize(): Promise<{ width: number; height: number }>;           // physical px
    startDragging(): Promise<void>;
  };
  // A primary-button press whose event target itself carries this attribute moves the window.
  dragRegionAttribute: 'data-orvex-drag-region';

  fs: {
    exists(path: string): Promise<boolean>;
    readTextFile(path: string): Promise<string>;          // UTF-8
    readBinaryFile(path: string): Promise<Uint8Array>;
    readDir(path: string, options?: { recursive?: boolean }): Promise<Entry[]>;  // file-system order; a recursive listing of a link rejects
  };

  path: {
    sep: string;                                          // "/" here
    join(...parts: string[]): Promise<string>;            // normalised
    localDataDir(): Promise<string>;
    tempDir(): Promise<string>;
    extname(path: string): Promise<string>;               // rejects when the path has no extension
  };

  dialog: {
    // {directory: true, multiple: false} -> string | null;
    // {multiple: true, filters: [{name, extensions}]} -> string[] | null
    open(options: {
      directory?: boolean;
      multiple?: boolean;
      title?: string;
      defaultPath?: string;
      filters?: { name: string; extensions: string[] }[];
    }): Promise<string | string[] | null>;
  };

  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<'granted' | 'denied' | 'default'>;
    send(options: { title: string; body?: string }): void;
  };

  process: { exit(code: number): Promise<void> };
  app: { getVersion(): Promise<string>; getName(): Promise<string> };
  cli: {
    // Unknown arguments are ignored; never rejects.
    getMatches(): Promise<{
      args: Record<string, { value: boolean; occurrences: number }>;   // {skipUpdate: {...}}
      subcommand: null;
    }>;
  };

  // Sends one raw text over the bridge as it stands (tests of the shell's input checks only).
  postRaw(text: string): Promise<string>;
  // The name of the file-drop event (FILE_DROP_EVENT).
  FILE_DROP_EVENT: 'orvex://file-drop';
}

// Files dropped on a window arrive as this event (to that window only), payload: string[] of paths.
export const FILE_DROP_EVENT = 'orvex://file-drop';

declare global {
  interface Window { __ORVEX__: OrvexGlobal }
}
