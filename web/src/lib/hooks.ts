import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { messageOf } from '../api/client';

// Reads data when the screen is entered and again whenever one of deps
// changes; reload() reads again. A failed read keeps the last data and shows
// the failure until the next success. deps are plain values (ids, numbers).
export function useLoad<T>(read: () => Promise<T>, deps: readonly unknown[] = []) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [readAt, setReadAt] = useState<string | null>(null);
  const live = useRef(true);
  // The newest reader, so that reload() never runs one of an earlier render.
  const reader = useRef(read);
  useLayoutEffect(() => {
    reader.current = read;
  });
  const key = JSON.stringify(deps);
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const d = await reader.current();
      if (!live.current) return;
      setData(d);
      setError(null);
      setReadAt(new Date().toISOString());
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [key, reload]);
  return { data, error, loading, readAt, reload, setError };
}

// One user action at a time, with what is running and how the last one
// failed: run(what, act) marks `what` busy, clears the failure when act
// succeeds and keeps its message when it throws. It answers whether act
// succeeded, so the caller can reset a form or move on only then. A row whose
// failure shows above its whole list hands it to onError instead of keeping
// it; onSettled runs after every action, failed or not (to read again).
export function useAction<K extends string = 'run'>(
  opts: { onError?: (message: string) => void; onSettled?: () => void } = {},
) {
  const [busy, setBusy] = useState<K | null>(null);
  const [error, setError] = useState<string | null>(null);
  const handlers = useRef(opts);
  useLayoutEffect(() => {
    handlers.current = opts;
  });
  const run = useCallback(async (what: K, act: () => Promise<unknown>) => {
    setBusy(what);
    try {
      await act();
      setError(null);
      return true;
    } catch (e) {
      const onError = handlers.current.onError;
      if (onError) onError(messageOf(e));
      else setError(messageOf(e));
      return false;
    } finally {
      setBusy(null);
      handlers.current.onSettled?.();
    }
  }, []);
  return { busy, pending: busy !== null, error, run, setError };
}

// Calls tick every interval while the page is visible, and at once when it
// becomes visible again.
export function useVisibleInterval(tick: () => void, ms: number, onVisible = false) {
  const saved = useRef(tick);
  useLayoutEffect(() => {
    saved.current = tick;
  });
  useEffect(() => {
    const id = window.setInterval(() => {
      if (document.visibilityState === 'visible') saved.current();
    }, ms);
    const vis = () => {
      if (onVisible && document.visibilityState === 'visible') saved.current();
    };
    document.addEventListener('visibilitychange', vis);
    return () => {
      window.clearInterval(id);
      document.removeEventListener('visibilitychange', vis);
    };
  }, [ms, onVisible]);
}
