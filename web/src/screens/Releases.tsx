import { Card, Table } from 'react-bootstrap';
import { api, call } from '../api/client';
import { useLoad } from '../lib/hooks';
import { absTime, label } from '../lib/format';
import { ListState, StatusBadge } from '../components/ui';

export function Releases() {
  const list = useLoad(() => call(api.GET('/v1/releases')));
  const items = list.data?.items;
  return (
    <>
      <h1 className="h4 mb-3">Releases{items ? ` (${items.length})` : ''}</h1>
      <Card>
        <Card.Header>All releases</Card.Header>
        <Card.Body>
          <ListState items={items} error={list.error} what="releases">
            {(rows) => (
              <Table size="sm" className="table-compact mb-0" hover>
                <thead>
                  <tr><th>Image</th><th>Channel</th><th>State</th><th>Created</th><th>Promoted</th></tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <tr key={r.id}>
                      <td>
                        <span className="font-monospace">{r.imageRef}</span>
                        {r.haltReason && <div className="text-danger small">Halted: {r.haltReason}</div>}
                      </td>
                      <td>{label(r.channel)}</td>
                      <td><StatusBadge value={r.state} /></td>
                      <td>{absTime(r.createdAt)}</td>
                      <td>{absTime(r.promotedAt)}</td>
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
