export type Tone = 'ok' | 'warn' | 'bad' | 'busy' | 'neutral';

const labels: Record<string, [Tone, string]> = {};
function tone(t: Tone, entries: Record<string, string>) {
  for (const [value, label] of Object.entries(entries)) labels[value] = [t, label];
}
tone('ok', {
  active: 'Active', running: 'Running', healthy: 'Healthy', issued: 'Issued', ok: 'OK',
  succeeded: 'Succeeded', success: 'Succeeded', completed: 'Completed', promoted: 'Promoted',
});
tone('warn', {
  suspended: 'Suspended', unknown: 'Unknown', pending: 'Pending', draining: 'Draining',
  rolled_back: 'Rolled back',
});
tone('bad', {
  failed: 'Failed', error: 'Error', degraded: 'Degraded', expired: 'Expired', aborted: 'Aborted',
  halted: 'Halted',
});
tone('busy', {
  provisioning: 'Provisioning', deleting: 'Deleting', renewing: 'Renewing', queued: 'Queued',
  in_progress: 'In progress',
});
tone('neutral', {
  archived: 'Archived', stopped: 'Stopped', offboarded: 'Offboarded', none: 'None',
  disabled: 'Disabled', removed: 'Removed', candidate: 'Candidate', superseded: 'Superseded',
  hosted: 'Hosted', self_host: 'Self-hosted', hosted_internal: 'Hosted (internal)',
  wireguard: 'WireGuard', full: 'Full', incremental: 'Incremental', scheduled: 'Scheduled',
  manual: 'Manual',
});

export function humanise(value: string): string {
  const s = value.replace(/[_-]+/g, ' ').trim();
  return s === '' ? value : s[0].toUpperCase() + s.slice(1);
}

export function statusOf(value: string): [Tone, string] {
  return Object.hasOwn(labels, value) ? labels[value] : ['neutral', humanise(value)];
}

export function label(value: string | null | undefined): string {
  return value == null ? '—' : statusOf(value)[1];
}

function parse(at: string): Date | null {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function relTime(at: string | null | undefined, now: number = Date.now()): string {
  if (at == null) return 'never';
  const d = parse(at);
  if (!d) return at;
  const secs = Math.round((now - d.getTime()) / 1000);
  if (secs < 0) return 'just now';
  if (secs < 60) return `${secs}s ago`;
  if (secs < 3600) return `${Math.floor(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.floor(secs / 3600)} h ago`;
  if (secs < 30 * 86400) return `${Math.floor(secs / 86400)} d ago`;
  return d.toLocaleDateString();
}

export function absTime(at: string | null | undefined): string {
  if (at == null) return '—';
  const d = parse(at);
  return d ? d.toLocaleString() : at;
}

// Seconds since the instant; absent or unreadable counts as infinitely old.
export function ageSeconds(at: string | null | undefined, now: number = Date.now()): number {
  const d = at == null ? null : parse(at);
  return d ? (now - d.getTime()) / 1000 : Infinity;
}

export function size(bytes: number | null | undefined): string {
  if (bytes == null) return '—';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function shortVersion(v: string): string {
  const parts = v.split('-');
  return parts.length > 2 ? parts[parts.length - 1] : v;
}

export function kindLabel(kind: string): string {
  if (kind === 'preview') return 'Preview';
  if (kind === 'snapshot') return 'Backup instance';
  return 'Deployment';
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}
