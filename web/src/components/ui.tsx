import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Alert, Badge, Button, Spinner } from 'react-bootstrap';
import { relTime, absTime, statusOf, type Tone } from '../lib/format';

const bg: Record<Tone, string> = {
  ok: 'success', warn: 'warning', bad: 'danger', busy: 'primary', neutral: 'secondary',
};

export function StatusBadge({ value, tone }: { value: string | null | undefined; tone?: Tone }) {
  if (value == null) return <span>—</span>;
  const [own, text] = statusOf(value);
  const t = tone ?? own;
  return (
    <Badge bg={bg[t]} text={t === 'warn' ? 'dark' : undefined} title={value}>
      {text}
    </Badge>
  );
}

export function Rel({ at, className }: { at: string | null | undefined; className?: string }) {
  return (
    <span className={className} title={at == null ? undefined : absTime(at)}>
      {relTime(at)}
    </span>
  );
}

export function Failure({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <Alert variant="danger" className="py-2">
      {text}
    </Alert>
  );
}

// The state of a list being read: loading, failed, empty, or its rows.
export function ListState<T>(props: {
  items: T[] | undefined;
  error: string | null;
  what: string;
  children: (items: T[]) => ReactNode;
}) {
  if (props.error) return <Failure text={props.error} />;
  if (props.items === undefined) return <p className="text-secondary mb-0">Loading…</p>;
  if (props.items.length === 0) return <p className="text-secondary mb-0">No {props.what}.</p>;
  return <>{props.children(props.items)}</>;
}

export function Busy({ on, children }: { on: boolean; children: ReactNode }) {
  return (
    <>
      {on && <Spinner animation="border" size="sm" className="me-1" />}
      {children}
    </>
  );
}

export function CopyButton({ value }: { value: string }) {
  return (
    <Button
      size="sm"
      variant="outline-secondary"
      className="ms-2 py-0"
      onClick={() => void navigator.clipboard?.writeText(value)}
    >
      Copy
    </Button>
  );
}

export type PeekRow = [label: string, value: ReactNode, opts?: { mono?: boolean; copy?: string }];

const panelWidth = 416;

// A name whose details open in a floating panel on hover or focus.
export function Peek({ rows, children }: { rows: PeekRow[]; children: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const open = () => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    const maxLeft = window.innerWidth - panelWidth - 8;
    setPos({ left: Math.max(8, Math.min(r.left, maxLeft)), top: r.bottom + 4 });
  };
  const close = () => setPos(null);
  useEffect(() => {
    if (pos && panel.current) {
      panel.current.style.left = `${pos.left}px`;
      panel.current.style.top = `${pos.top}px`;
    }
  }, [pos]);
  return (
    <span
      ref={ref}
      className="peek-name"
      tabIndex={0}
      onMouseEnter={open}
      onMouseLeave={close}
      onFocus={open}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) close();
      }}
    >
      {children}
      {pos && (
        <div ref={panel} className="peek-panel" role="tooltip">
          {rows.map(([l, v, o]) => (
            <div className="peek-row" key={l}>
              <span className="peek-label">{l}</span>
              <span className={o?.mono ? 'font-monospace' : undefined}>
                {v}
                {o?.copy != null && <CopyButton value={o.copy} />}
              </span>
            </div>
          ))}
        </div>
      )}
    </span>
  );
}

// A confirmation asked in the row: "Yes, <word>" and "Cancel".
export function Confirm(props: {
  question?: string;
  word: string;
  busy: boolean;
  onYes: () => void;
  onCancel: () => void;
}) {
  return (
    <span className="d-inline-flex align-items-center gap-2 flex-wrap">
      {props.question && <span>{props.question}</span>}
      <Button size="sm" variant="danger" disabled={props.busy} onClick={props.onYes}>
        <Busy on={props.busy}>Yes, {props.word}</Busy>
      </Button>
      <Button size="sm" variant="secondary" disabled={props.busy} onClick={props.onCancel}>
        Cancel
      </Button>
    </span>
  );
}
