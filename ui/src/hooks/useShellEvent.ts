// Listens to one shell event while the calling component is mounted.

import { useEffect, useEffectEvent } from "react";
import type { EventName, Events } from "../shell/commands";
import { listen, type UnlistenFn } from "../shell/core";

export function useShellEvent<E extends EventName>(event: E, handler: (payload: Events[E]) => void): void {
  // The newest handler, without listening afresh whenever the caller renders.
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    listen(event, (e) => onEvent(e.payload)).then(
      (remove) => {
        // Confirmed after the component went away: drop it now rather than leave it behind.
        if (gone) remove();
        else unlisten = remove;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
