import { useCallback, useEffect, useRef, useState } from 'react';
import { messageOf } from '../api/client';

// Reads data when the screen is entered; reload() reads again. A failed read
// keeps the last data and shows the failure until the next success.
export function useLoad<T>(read: () => Promise<T>, deps: unknown[] = []) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [readAt, setReadAt] = useState<string | null>(null);
  const live = useRef(true);
  const reader = useCallback(read, deps);
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const d = await reader();
      if (!live.current) return;
      setData(d);
      setError(null);
      setReadAt(new Date().toISOString());
    } catch (e) {
      if (live.current) setError(messageOf(e));
    } finally {
      if (live.current) setLoading(false);
    }
  }, [reader]);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);
  return { data, error, loading, readAt, reload, setError };
}

// Calls tick every interval while the page is visible, and at once when it
// becomes visible again.
export function useVisibleInterval(tick: () => void, ms: number, onVisible = false) {
  const saved = useRef(tick);
  saved.current = tick;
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
