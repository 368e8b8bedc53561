import { Card, Table } from 'react-bootstrap';
import { Link } from 'react-router';
import { api, call, type Schemas } from '../api/client';
import { useLoad } from '../lib/hooks';
import { absTime, label } from '../lib/format';
import { ListState, Peek, Rel, StatusBadge } from '../components/ui';

type Entry = Schemas['AuditEntry'];

// What an audit row's target cell shows: a tenant the console can open, one
// that is gone, or a target of another kind by its kind alone.
export type AuditTarget =
  | { kind: 'tenant'; id: string; name: string }
  | { kind: 'gone'; id: string; name: string }
  | { kind: 'other'; name: string };

// The rows that end a tenant's existence: its row goes with the pass after.
const deletions = new Set(['preview.delete', 'tenant.deployment.delete']);

// The slug a row of the tenant recorded in its payload (the record answered
// then), the newest first.
function recordedSlug(rows: Entry[]): string | undefined {
  for (const r of rows) {
    try {
      const slug = (JSON.parse(r.payload ?? 'null') as { slug?: unknown } | null)?.slug;
      if (typeof slug === 'string' && slug !== '') return slug;
    } catch {
      // a payload that is no record names nothing
    }
  }
  return undefined;
}

// A tenant is gone when the tenant list no longer holds it and either the
// list is whole (it holds every tenant) or the log holds its deletion: its
// page would answer "Not found". Without the list, a deletion alone says so.
export function auditTarget(
  e: Entry,
  log: Entry[],
  tenants: Schemas['TenantList'] | undefined,
): AuditTarget {
  if (e.targetType !== 'tenant') return { kind: 'other', name: label(e.targetType) };
  const t = tenants?.items.find((x) => x.id === e.targetId);
  if (t) return { kind: 'tenant', id: e.targetId, name: t.displayName || t.slug };
  const own = log.filter((r) => r.targetType === 'tenant' && r.targetId === e.targetId);
  const whole = tenants !== undefined && tenants.items.length >= tenants.total;
  if (whole || own.some((r) => deletions.has(r.action))) {
    return { kind: 'gone', id: e.targetId, name: recordedSlug(own) ?? e.targetId };
  }
  return { kind: 'tenant', id: e.targetId, name: label(e.targetType) };
}

function Target({ e, target }: { e: Entry; target: AuditTarget }) {
  const rows: [string, string, { mono: boolean }?][] = [
    ['Type', label(e.targetType)],
    ['Target id', e.targetId, { mono: true }],
    ['When', absTime(e.createdAt)],
  ];
  if (target.kind === 'gone') rows.push(['Target', 'gone: it no longer exists']);
  if (e.payload) rows.push(['Payload', e.payload, { mono: true }]);
  return (
    <Peek rows={rows}>
      {target.kind === 'tenant' ? (
        <Link to={`/tenants/${target.id}`}>{target.name}</Link>
      ) : target.kind === 'gone' ? (
        <span data-testid="audit-gone">
          <span className="text-muted">{target.name}</span> <StatusBadge value="gone" tone="neutral" />
        </span>
      ) : (
        target.name
      )}
    </Peek>
  );
}

export function Audit() {
  const read = useLoad(async () => {
    const [audit, tenants] = await Promise.all([
      call(api.GET('/v1/audit')),
      call(api.GET('/v1/tenants')).catch(() => undefined),
    ]);
    return { audit, tenants };
  });
  const items = read.data?.audit.items;
  return (
    <>
      <h1 className="h4 mb-3">Audit log{items ? ` (${items.length})` : ''}</h1>
      <Card>
        <Card.Header>Recent activity</Card.Header>
        <Card.Body>
          <ListState items={items} error={read.error} what="audit entries">
            {(rows) => (
              <Table size="sm" className="table-compact mb-0" hover>
                <thead>
                  <tr><th>When</th><th>Action</th><th>Actor</th><th>Target</th></tr>
                </thead>
                <tbody>
                  {rows.map((e) => (
                    <tr key={e.id}>
                      <td><Rel at={e.createdAt} /></td>
                      <td className="font-monospace">{e.action}</td>
                      <td>{e.actor}</td>
                      <td><Target e={e} target={auditTarget(e, rows, read.data!.tenants)} /></td>
                    </tr>
                  ))}
                </tbody>
              </Table>
            )}
          </ListState>
        </Card.Body>
      </Card>
    </>
  );
}
