import { Card, Table } from 'react-bootstrap';
import type { Schemas } from '../../api/client';
import { label } from '../../lib/format';
import { Peek, StatusBadge } from '../../components/ui';

// notServed: why the edge serves none of the tenant's routes, whatever their
// own status says; null when it serves the active ones.
export function RoutesCard({ routes, notServed }: { routes: Schemas['Route'][]; notServed: string | null }) {
  return (
    <Card className="mb-3">
      <Card.Header>Routes</Card.Header>
      <Card.Body>
        {routes.length === 0 ? (
          <p className="text-secondary mb-0">No routes.</p>
        ) : (
          <Table size="sm" className="table-compact mb-0">
            <thead><tr><th>Host</th><th>Upstream</th><th>Status</th></tr></thead>
            <tbody>
              {routes.map((r) => (
                <tr key={r.id}>
                  <td className="font-monospace">{r.host}</td>
                  <td>
                    <Peek rows={[['Target', r.upstreamTarget, { mono: true }]]}>
                      {label(r.upstreamKind)}
                    </Peek>
                  </td>
                  <td>
                    {r.status === 'active' && notServed !== null ? (
                      <>
                        <StatusBadge value="not_served" />{' '}
                        <span className="text-secondary" data-testid="route-not-served">{notServed}</span>
                      </>
                    ) : (
                      <StatusBadge value={r.status} />
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </Table>
        )}
      </Card.Body>
    </Card>
  );
}
