// A stand-in for the native page bridge in tests. Commands answer only what a
// test scripted; everything else fails the way the core's registry does.

import type { AudioLevel } from "./commands";
import type { EventHandler, InvokeArgs, ShellBridge, UnlistenFn } from "./core";

export interface InvokeCall {
  cmd: string;
  args: InvokeArgs | undefined;
}

export interface EmittedEvent {
  event: string;
  payload: unknown;
}

export interface FakeShell {
  /** Every invoke, in call order. */
  readonly calls: InvokeCall[];
  /** Every emit made by the page, in call order. */
  readonly emitted: EmittedEvent[];
  /** Answers `cmd` with `value` from now on. */
  reply(cmd: string, value: unknown): void;
  /** Rejects `cmd` with `error` from now on. */
  fail(cmd: string, error: string): void;
  /** Answers `cmd` by calling `fn`; a throw from `fn` becomes the rejection. */
  handle(cmd: string, fn: (args: InvokeArgs | undefined) => unknown): void;
  /** The calls made to one command, in order. */
  callsTo(cmd: string): InvokeCall[];
  /** Delivers an event from the core side to the page's listeners, at once. */
  emit(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  /**
   * Delivers one "audio-level" holding `levels` the way the core sends them: only while the page wants levels (its
   * last `set_levels_wanted` that was answered said so). Returns whether it was delivered.
   */
  emitLevels(...levels: AudioLevel[]): boolean;
  /** What the page's last answered `set_levels_wanted` said; false before any. */
  levelsWanted(): boolean;
  /** Removes window.__shell, and its drag regions, again. */
  uninstall(): void;
}

interface Listener {
  id: number;
  event: string;
  handler: EventHandler<unknown>;
}

export interface FakeShellOptions {
  /** The label `getCurrentWindow()` reports, as the shell would set it for the page's window. */
  windowLabel?: string;
}

// The shell gives every page its drag regions: a primary-button press on an
// element marked data-shell-drag-region, but not on a control inside it, asks
// the shell to move the window. The fake follows the same rule, so that a page
// test sees where its window can be dragged from.
const DRAG_CONTROLS =
  'a,button,input,select,textarea,label,summary,[contenteditable],[role=button],[data-shell-drag-region="false"]';

function dragRegionPress(bridge: ShellBridge) {
  return (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest("[data-shell-drag-region]");
    if (!region || region.getAttribute("data-shell-drag-region") === "false") return;
    const control = e.target.closest(DRAG_CONTROLS);
    if (control && region.contains(control) && control !== region) return;
    e.preventDefault();
    bridge.invoke("plugin:window|start_dragging", { label: window.__shellWindowLabel }).catch(() => {});
  };
}

/** Puts a fresh recording fake in place as window.__shell and returns its controls. */
export function installFakeShell(options: FakeShellOptions = {}): FakeShell {
  const calls: InvokeCall[] = [];
  const emitted: EmittedEvent[] = [];
  const handlers = new Map<string, (args: InvokeArgs | undefined) => unknown>();
  let listeners: Listener[] = [];
  let nextListenerId = 1;
  let levelsWanted = false;

  const deliver = (event: string, payload: unknown) => {
    // A handler that unlistens during delivery must not disturb this round.
    for (const l of listeners.filter((l) => l.event === event)) {
      l.handler({ event, id: l.id, payload });
    }
  };

  const bridge: ShellBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const fn = handlers.get(cmd);
      if (!fn) return Promise.reject(`Command ${cmd} not found`);
      try {
        const reply = fn(args);
        if (cmd === "set_levels_wanted") levelsWanted = !(args instanceof Uint8Array) && args?.wanted === true;
        return Promise.resolve(reply);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      const listener: Listener = { id: nextListenerId++, event, handler };
      listeners.push(listener);
      const unlisten: UnlistenFn = () => {
        listeners = listeners.filter((l) => l !== listener);
      };
      return Promise.resolve(unlisten);
    },
    emit(event, payload) {
      emitted.push({ event, payload });
      // The real bridge delivers after a round trip through the core, never
      // inside the emit call itself.
      return Promise.resolve().then(() => deliver(event, payload));
    },
  };

  window.__shell = bridge;
  if (options.windowLabel !== undefined) window.__shellWindowLabel = options.windowLabel;
  const onPress = dragRegionPress(bridge);
  window.addEventListener("mousedown", onPress);

  return {
    calls,
    emitted,
    reply: (cmd, value) => handlers.set(cmd, () => value),
    fail: (cmd, error) =>
      handlers.set(cmd, () => {
        throw error;
      }),
    handle: (cmd, fn) => handlers.set(cmd, fn),
    callsTo: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit: deliver,
    listenerCount: (event) => listeners.filter((l) => l.event === event).length,
    emitLevels: (...levels) => {
      if (levelsWanted) deliver("audio-level", { levels });
      return levelsWanted;
    },
    levelsWanted: () => levelsWanted,
    uninstall: () => {
      window.removeEventListener("mousedown", onPress);
      if (window.__shell === bridge) delete (window as Partial<Window>).__shell;
      if (options.windowLabel !== undefined) delete window.__shellWindowLabel;
    },
  };
}
