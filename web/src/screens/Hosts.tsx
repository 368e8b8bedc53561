import { useState, type FormEvent } from 'react';
import { Alert, Button, Card, Col, Form, Row, Table } from 'react-bootstrap';
import { api, call, type Schemas } from '../api/client';
import { useAction, useLoad } from '../lib/hooks';
import { Busy, Confirm, CopyButton, Failure, ListState, Peek, Rel, StatusBadge } from '../components/ui';

type Node = Schemas['Node'];
type Role = Schemas['NodeRole'];
type Action = 'drain' | 'offboard' | 'delete';

const roles: Role[] = ['edge', 'app', 'collector', 'grafana', 'scratch', 'all'];

interface Notes {
  ok: (t: string) => void;
  bad: (t: string) => void;
}

function question(a: Action, name: string) {
  if (a === 'drain') return `Stop configuring ${name}?`;
  if (a === 'offboard') return `Take ${name} out of the fleet? Its services are stopped; no data is deleted.`;
  return `Forget ${name} for good? Its audit entries stay.`;
}

function NodeRow({ n, all, notes, onDone }: { n: Node; all: Node[]; notes: Notes; onDone: () => void }) {
  const [asking, setAsking] = useState<Action | null>(null);
  const params = { params: { path: { nodeId: n.id } } };
  const { pending: busy, run } = useAction({
    onError: notes.bad,
    onSettled: () => {
      setAsking(null);
      onDone();
    },
  });
  const act = (a: Action) =>
    run('run', async () => {
      if (a === 'drain') await call(api.POST('/v1/nodes/{nodeId}/drain', params));
      if (a === 'delete') await call(api.DELETE('/v1/nodes/{nodeId}', params));
      if (a === 'offboard') {
        const r = await call(api.POST('/v1/nodes/{nodeId}/offboard', params));
        if (!r.remoteTeardown) {
          notes.bad(`${n.name} left the fleet, but was unreachable — its services are still running on the host.`);
        } else {
          notes.ok(`${n.name} was torn down and left the fleet.`);
        }
      }
    });
  const probe = () =>
    run('run', async () => {
      await call(api.POST('/v1/nodes/{nodeId}/probe', params));
      notes.ok(`Reached ${n.name}.`);
    });
  const jump = (value: string) =>
    run('run', async () => {
      await call(api.PUT('/v1/nodes/{nodeId}/jump-host', {
        ...params,
        body: { jumpNodeId: value === '' ? null : value },
      }));
    });
  const off = n.status === 'offboarded';
  return (
    <tr>
      <td>
        <Peek rows={[
          ['SSH', `${n.sshUser}@${n.address}:${n.sshPort}`, { mono: true }],
          ['Tunnel address', n.wgIp ?? '—', { mono: true }],
          ['Version', n.version ?? '—'],
          ['Last seen', <Rel at={n.lastSeenAt} />],
          ['Host id', n.id, { mono: true }],
        ]}>
          {n.name}
        </Peek>
      </td>
      <td>{n.roles.join(', ')}</td>
      <td>
        {off ? '—' : (
          <Form.Select size="sm" disabled={busy} value={n.jumpNodeId ?? ''} aria-label="Jump host"
            onChange={(e) => void jump(e.target.value)}>
            <option value="">Direct connection</option>
            {all.filter((o) => o.id !== n.id).map((o) => (
              <option key={o.id} value={o.id}>{o.name}</option>
            ))}
          </Form.Select>
        )}
      </td>
      <td>
        <StatusBadge value={n.status} />
        {n.lastError && <div className="text-danger small">{n.lastError}</div>}
      </td>
      <td><Rel at={n.lastSeenAt} /></td>
      <td className="text-end">
        {asking ? (
          <Confirm question={question(asking, n.name)} word={asking} busy={busy}
            onYes={() => void act(asking)} onCancel={() => setAsking(null)} />
        ) : (
          <span className="d-inline-flex gap-2">
            {!off && (
              <Button size="sm" variant="outline-secondary" disabled={busy} onClick={probe}>
                <Busy on={busy}>Probe</Busy>
              </Button>
            )}
            {(n.status === 'active' || n.status === 'pending') && (
              <Button size="sm" variant="outline-warning" disabled={busy} onClick={() => setAsking('drain')}>Drain</Button>
            )}
            {!off && (
              <Button size="sm" variant="outline-danger" disabled={busy} onClick={() => setAsking('offboard')}>Offboard</Button>
            )}
            {off && (
              <Button size="sm" variant="outline-danger" disabled={busy} onClick={() => setAsking('delete')}>Delete</Button>
            )}
          </span>
        )}
      </td>
    </tr>
  );
}

function AccessKey() {
  const key = useLoad(() => call(api.GET('/v1/nodes/ssh-key')));
  return (
    <Card className="mt-3">
      <Card.Header>steerd's SSH key</Card.Header>
      <Card.Body>
        {key.error ? <Failure text={key.error} /> : key.data ? (
          <div className="d-flex align-items-start">
            <code className="text-break">{key.data.publicKey}</code>
            <CopyButton value={key.data.publicKey} />
          </div>
        ) : <p className="text-secondary mb-0">Loading…</p>}
      </Card.Body>
    </Card>
  );
}

function OnboardForm({ nodes, onDone }: { nodes: Node[]; onDone: () => void }) {
  const empty = { name: '', address: '', sshUser: '', port: 22, roles: [] as Role[], jump: '' };
  const [f, setF] = useState(empty);
  const { pending: busy, error, run } = useAction();
  const toggle = (r: Role, on: boolean) =>
    setF({ ...f, roles: on ? [...f.roles, r] : f.roles.filter((x) => x !== r) });
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const body: Schemas['CreateNodeRequest'] = {
      name: f.name, address: f.address, sshUser: f.sshUser, sshPort: f.port, roles: f.roles,
    };
    if (f.jump !== '') body.jumpNodeId = f.jump;
    if (await run('run', () => call(api.POST('/v1/nodes', { body })))) {
      setF(empty);
      onDone();
    }
  };
  return (
    <Card className="mt-3">
      <Card.Header>Onboard a host</Card.Header>
      <Card.Body>
        <Form onSubmit={submit}>
          <Row className="g-2">
            <Col md><Form.Label htmlFor="n-name">Name</Form.Label>
              <Form.Control id="n-name" required value={f.name} onChange={(e) => setF({ ...f, name: e.target.value })} /></Col>
            <Col md><Form.Label htmlFor="n-address">Address</Form.Label>
              <Form.Control id="n-address" required placeholder="host.example or an IP" value={f.address}
                onChange={(e) => setF({ ...f, address: e.target.value })} /></Col>
            <Col md><Form.Label htmlFor="n-user">SSH user</Form.Label>
              <Form.Control id="n-user" required value={f.sshUser} onChange={(e) => setF({ ...f, sshUser: e.target.value })} /></Col>
            <Col md><Form.Label htmlFor="n-port">Port</Form.Label>
              <Form.Control id="n-port" type="number" min={1} max={65535} required value={f.port}
                onChange={(e) => setF({ ...f, port: Number(e.target.value) })} /></Col>
          </Row>
          <div className="mt-2">
            <span className="me-3">Roles</span>
            {roles.map((r) => (
              <Form.Check inline key={r} id={`role-${r}`} label={r} checked={f.roles.includes(r)}
                onChange={(e) => toggle(r, e.target.checked)} />
            ))}
          </div>
          <div className="mt-2">
            <Form.Label htmlFor="n-jump">Jump host (optional)</Form.Label>
            <Form.Select id="n-jump" value={f.jump} onChange={(e) => setF({ ...f, jump: e.target.value })}>
              <option value="">Direct connection</option>
              {nodes.map((n) => <option key={n.id} value={n.id}>{n.name}</option>)}
            </Form.Select>
          </div>
          <Button type="submit" size="sm" className="mt-2" disabled={f.roles.length === 0 || busy}>
            <Busy on={busy}>Onboard</Busy>
          </Button>
          {error && <div className="text-danger mt-2">{error}</div>}
        </Form>
      </Card.Body>
    </Card>
  );
}

export function Hosts() {
  const list = useLoad(() => call(api.GET('/v1/nodes')));
  const [open, setOpen] = useState(false);
  const [ok, setOk] = useState<string | null>(null);
  const [bad, setBad] = useState<string | null>(null);
  const items = list.data?.items;
  const notes: Notes = {
    ok: (t) => { setBad(null); setOk(t); },
    bad: (t) => { setOk(null); setBad(t); },
  };
  return (
    <>
      <div className="d-flex align-items-center mb-3">
        <h1 className="h4 mb-0">Hosts{items ? ` (${items.length})` : ''}</h1>
        <Button size="sm" variant="outline-primary" className="ms-auto" onClick={() => setOpen(!open)}>
          {open ? 'Close' : 'Onboard…'}
        </Button>
      </div>
      {ok && <Alert variant="success">{ok}</Alert>}
      <Failure text={bad} />
      <Card>
        <Card.Header>Managed hosts</Card.Header>
        <Card.Body>
          <ListState items={items} error={list.error} what="managed hosts">
            {(rows) => (
              <Table size="sm" className="table-compact mb-0" hover>
                <thead>
                  <tr><th>Host</th><th>Roles</th><th>Jump host</th><th>Status</th><th>Last seen</th><th /></tr>
                </thead>
                <tbody>
                  {rows.map((n) => (
                    <NodeRow key={n.id} n={n} all={rows} notes={notes} onDone={() => void list.reload()} />
                  ))}
                </tbody>
              </Table>
            )}
          </ListState>
        </Card.Body>
      </Card>
      {open && (
        <>
          <AccessKey />
          <OnboardForm nodes={items ?? []} onDone={() => void list.reload()} />
        </>
      )}
    </>
  );
}
