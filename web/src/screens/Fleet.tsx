import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Card, Form, Offcanvas, Table } from 'react-bootstrap';
import { api, call, type Schemas } from '../api/client';
import { useAction, useLoad, useVisibleInterval } from '../lib/hooks';
import { plural } from '../lib/format';
import { Busy, Confirm, Failure, Peek, Rel, StatusBadge } from '../components/ui';

type Unit = Schemas['DeploymentUnit'];
type Host = Schemas['DeploymentNodeStatus'];

function stateText(u: Unit) {
  return u.subState && u.subState !== u.activeState
    ? `${u.activeState} (${u.subState})`
    : u.activeState;
}

function UnitState({ u }: { u: Unit }) {
  const cls = u.running
    ? 'ok'
    : u.activeState === 'failed' || u.subState === 'failed'
      ? 'bad'
      : '';
  const text = cls === 'ok' ? 'text-success' : cls === 'bad' ? 'text-danger' : 'text-secondary';
  return (
    <span className={text}>
      <span className={`dot ${cls}`} />
      {stateText(u)}
    </span>
  );
}

function Journal({ unit, onClose }: { unit: Unit; onClose: () => void }) {
  const [lines, setLines] = useState(200);
  const pane = useRef<HTMLPreElement>(null);
  const journal = useLoad(
    async () =>
      (await call(
        api.GET('/v1/deployments/{node}/{unit}/logs', {
          params: { path: { node: unit.node, unit: unit.unit }, query: { lines } },
          parseAs: 'text',
        }),
      )) ?? '',
    [unit.node, unit.unit, lines],
  );
  const text = journal.data ?? null;
  const reading = journal.loading;
  useEffect(() => {
    if (pane.current) pane.current.scrollTop = pane.current.scrollHeight;
  }, [text]);
  return (
    <Offcanvas show placement="end" onHide={onClose} className="journal-drawer">
      <Offcanvas.Header closeButton>
        <Offcanvas.Title>
          {unit.unit} · {unit.node}
        </Offcanvas.Title>
      </Offcanvas.Header>
      <Offcanvas.Body className="d-flex flex-column gap-2">
        <div className="d-flex gap-2 align-items-center">
          <Form.Select
            size="sm"
            className="w-auto"
            value={lines}
            onChange={(e) => setLines(Number(e.target.value))}
            aria-label="Lines"
          >
            {[200, 500, 2000].map((n) => (
              <option key={n} value={n}>
                {n} lines
              </option>
            ))}
          </Form.Select>
          <Button size="sm" variant="outline-secondary" disabled={reading} onClick={() => void journal.reload()}>
            Refresh
          </Button>
        </div>
        <Failure text={journal.error} />
        <pre className="journal" ref={pane}>
          {text === null ? (reading ? 'Reading the journal…' : '') : text === '' ? 'Empty.' : text}
        </pre>
      </Offcanvas.Body>
    </Offcanvas>
  );
}

function UnitRow({
  u,
  onLogs,
  onRestarted,
  onFailed,
}: {
  u: Unit;
  onLogs: () => void;
  onRestarted: (text: string) => void;
  onFailed: (text: string) => void;
}) {
  const [asking, setAsking] = useState(false);
  const { pending: busy, run } = useAction({ onError: onFailed, onSettled: () => setAsking(false) });
  const restart = () =>
    run('run', async () => {
      const res = (await call(
        api.POST('/v1/deployments/{node}/{unit}/restart', {
          params: { path: { node: u.node, unit: u.unit } },
        }),
      )) as Unit | undefined;
      const now = res ? stateText(res) : 'restarted';
      onRestarted(`${u.unit} on ${u.node} restarted — now ${now}.`);
    });
  const who: [string, string] =
    u.kind === 'tenant' ? ['Deployment', u.tenantSlug ?? '—'] : ['Service', u.service ?? '—'];
  return (
    <tr>
      <td>
        <Peek
          rows={[
            who,
            ['Revision', u.revision ?? '—', { mono: true }],
            ['Version', u.version ?? '—'],
            ['Endpoint', u.endpoint ?? '—', { mono: true }],
            ['Restarts', String(u.restarts ?? 0)],
            ['Since', <Rel at={u.since} />],
          ]}
        >
          {u.unit}
        </Peek>
        {(u.restarts ?? 0) > 0 && <span className="text-secondary"> · {u.restarts} restarts</span>}
      </td>
      <td>
        <UnitState u={u} />
      </td>
      <td>
        <Rel at={u.since} />
      </td>
      <td className="text-end">
        {asking ? (
          <Confirm word="restart" busy={busy} onYes={restart} onCancel={() => setAsking(false)} />
        ) : (
          <span className="d-inline-flex gap-2">
            <Button size="sm" variant="outline-secondary" onClick={onLogs}>
              Logs
            </Button>
            <Button size="sm" variant="outline-warning" onClick={() => setAsking(true)}>
              <Busy on={busy}>{busy ? 'Restarting…' : 'Restart'}</Busy>
            </Button>
          </span>
        )}
      </td>
    </tr>
  );
}

function HostCard(props: {
  host: Host;
  units: Unit[];
  onLogs: (u: Unit) => void;
  onRestarted: (t: string) => void;
  onFailed: (t: string) => void;
}) {
  const { host, units } = props;
  const running = units.filter((u) => u.running).length;
  return (
    <Card className="mb-3">
      <Card.Header className="d-flex gap-2 align-items-center">
        <Peek
          rows={[
            ['Address', host.address ?? '—', { mono: true }],
            ['Reachable', host.reachable ? 'yes' : 'no'],
            ['Error', host.error || '—'],
          ]}
        >
          <strong>{host.name}</strong>
        </Peek>
        <StatusBadge value={host.status} />
        <span className="ms-auto text-secondary">
          {host.reachable ? `${running}/${units.length} running` : 'unreachable'}
        </span>
      </Card.Header>
      <Card.Body>
        {units.length === 0 ? (
          <p className="text-secondary mb-0">{host.reachable ? 'No units.' : 'Nothing read.'}</p>
        ) : (
          <Table size="sm" className="table-compact mb-0" hover>
            <thead>
              <tr>
                <th>Unit</th>
                <th>State</th>
                <th>Up since</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {units.map((u) => (
                <UnitRow
                  key={u.unit}
                  u={u}
                  onLogs={() => props.onLogs(u)}
                  onRestarted={props.onRestarted}
                  onFailed={props.onFailed}
                />
              ))}
            </tbody>
          </Table>
        )}
      </Card.Body>
    </Card>
  );
}

export function Fleet() {
  const status = useLoad(() => call(api.GET('/v1/deployments')));
  useVisibleInterval(() => void status.reload(), 30_000, true);
  const [banner, setBanner] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [journal, setJournal] = useState<Unit | null>(null);
  const d = status.data;
  const units = d?.items ?? [];
  const hosts = d?.nodes ?? [];
  const running = units.filter((u) => u.running).length;
  return (
    <>
      <div className="d-flex align-items-start mb-3">
        <div>
          <h1 className="h4 mb-0">Fleet</h1>
          <div className="text-secondary">
            {d === undefined
              ? status.loading && 'Reading every host…'
              : `${running}/${plural(units.length, 'unit')} running on ${plural(hosts.length, 'host')}`}
          </div>
        </div>
        <div className="ms-auto d-flex gap-2 align-items-center">
          {status.readAt && <Rel at={status.readAt} className="text-secondary" />}
          <Button
            size="sm"
            variant="outline-secondary"
            disabled={status.loading}
            onClick={() => void status.reload()}
          >
            {status.loading ? 'Reading…' : 'Refresh'}
          </Button>
        </div>
      </div>
      <Failure text={failure} />
      <Failure text={status.error} />
      {banner && (
        <Alert variant="success" dismissible onClose={() => setBanner(null)}>
          {banner}
        </Alert>
      )}
      {hosts
        .filter((h) => !h.reachable)
        .map((h) => (
          <Alert variant="warning" key={`u-${h.name}`}>
            {h.name} unreachable. {h.error}
          </Alert>
        ))}
      {d !== undefined && hosts.length === 0 && (
        <p className="text-secondary">No managed hosts.</p>
      )}
      {hosts.map((h) => (
        <HostCard
          key={h.name}
          host={h}
          units={units.filter((u) => u.node === h.name)}
          onLogs={setJournal}
          onRestarted={(t) => {
            setFailure(null);
            setBanner(t);
            void status.reload();
          }}
          onFailed={setFailure}
        />
      ))}
      {journal && <Journal unit={journal} onClose={() => setJournal(null)} />}
    </>
  );
}
