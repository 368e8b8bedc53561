import { Card, Table } from 'react-bootstrap';
import { Link } from 'react-router';
import { api, call, type Schemas } from '../api/client';
import { useLoad } from '../lib/hooks';
import { absTime, label } from '../lib/format';
import { ListState, Peek, Rel } from '../components/ui';

function Target({ e, tenants }: { e: Schemas['AuditEntry']; tenants: Map<string, Schemas['Tenant']> }) {
  const rows: [string, string, { mono: boolean }?][] = [
    ['Type', label(e.targetType)],
    ['Target id', e.targetId, { mono: true }],
    ['When', absTime(e.createdAt)],
  ];
  if (e.payload) rows.push(['Payload', e.payload, { mono: true }]);
  const t = tenants.get(e.targetId);
  return (
    <Peek rows={rows}>
      {e.targetType === 'tenant' ? (
        <Link to={`/tenants/${e.targetId}`}>{t ? t.displayName || t.slug : label(e.targetType)}</Link>
      ) : (
        label(e.targetType)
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
    return { audit, tenants: new Map((tenants?.items ?? []).map((t) => [t.id, t])) };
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
                      <td><Target e={e} tenants={read.data!.tenants} /></td>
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
