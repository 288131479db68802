import { useEffect, useRef } from 'react';
import { listen, type Unlisten } from './index';
import type { EventName, Events } from './commands';

export type EventHandlers = { [E in EventName]?: (payload: Events[E]) => void };

// Listens to native events while the calling component is mounted. A listener whose registration
// completes after unmount is removed as soon as it arrives, so no handler outlives the component
// (a double mount would otherwise leave duplicate handlers behind).
export function useBridgeEvents(handlers: EventHandlers): void {
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    let mounted = true;
    const unlisteners: Unlisten[] = [];
    for (const event of Object.keys(latest.current) as EventName[]) {
      listen(event, (payload) => {
        const handler = latest.current[event] as ((p: unknown) => void) | undefined;
        handler?.(payload);
      })
        .then((unlisten) => {
          if (mounted) unlisteners.push(unlisten);
          else unlisten();
        })
        .catch((error) => console.warn(`Could not listen to ${event}:`, error));
    }
    return () => {
      mounted = false;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);
}
