import { useState, type FormEvent } from 'react';
import { Badge, Button, Card, Col, Form, Row, Table } from 'react-bootstrap';
import { Link } from 'react-router';
import { api, call, type Schemas } from '../api/client';
import { useAction, useLoad } from '../lib/hooks';
import { absTime, kindLabel, label, shortVersion } from '../lib/format';
import { Busy, Confirm, Failure, Peek, Rel, StatusBadge } from '../components/ui';

type Tenant = Schemas['Tenant'];

function McpState({ mcp }: { mcp: Schemas['MCPService'] }) {
  return (
    <Peek
      rows={[
        ['URL', <a href={mcp.url}>{mcp.url}</a>],
        ['Last check', <Rel at={mcp.lastCheckedAt} />],
        ['Desired image', mcp.desiredImage, { mono: true }],
        ['Active digest', mcp.activeImageDigest ?? '—', { mono: true }],
        ['Last error', mcp.lastError ?? '—'],
      ]}
    >
      MCP
    </Peek>
  );
}

function PreviewForm({ onDone }: { onDone: () => void }) {
  const [branch, setBranch] = useState('');
  const [image, setImage] = useState('');
  const { pending: busy, error, run } = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const body: Schemas['UpsertPreviewRequest'] = { branch: branch.trim() };
    if (image.trim() !== '') body.image = image.trim();
    if (await run('run', () => call(api.POST('/v1/previews', { body })))) {
      setBranch('');
      setImage('');
      onDone();
    }
  };
  return (
    <Card className="mb-3">
      <Card.Header>Create preview</Card.Header>
      <Card.Body>
        <Form onSubmit={submit}>
          <Row className="g-2">
            <Col md>
              <Form.Label htmlFor="pv-branch">Branch</Form.Label>
              <Form.Control id="pv-branch" required placeholder="agent/org-config" value={branch}
                onChange={(e) => setBranch(e.target.value)} />
            </Col>
            <Col md>
              <Form.Label htmlFor="pv-image">Image</Form.Label>
              <Form.Control id="pv-image" value={image} onChange={(e) => setImage(e.target.value)} />
            </Col>
          </Row>
          <Button type="submit" size="sm" className="mt-2" disabled={busy}>
            {busy ? 'Creating…' : 'Create preview'}
          </Button>
          {error && <div className="text-danger mt-2">{error}</div>}
        </Form>
      </Card.Body>
    </Card>
  );
}

function TenantForm({ onDone }: { onDone: () => void }) {
  const empty = { slug: '', displayName: '', email: '', hosting: 'hosted' as 'hosted' | 'self_host' };
  const [f, setF] = useState(empty);
  const { pending: busy, error, run } = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const body = {
      slug: f.slug,
      displayName: f.displayName,
      signupAdminEmail: f.email.trim(),
      hostingKind: f.hosting,
    };
    if (await run('run', () => call(api.POST('/v1/tenants', { body })))) {
      setF(empty);
      onDone();
    }
  };
  return (
    <Card className="mb-3">
      <Card.Header>Create deployment</Card.Header>
      <Card.Body>
        <Form onSubmit={submit}>
          <Row className="g-2">
            <Col md>
              <Form.Label htmlFor="t-slug">Slug</Form.Label>
              <Form.Control id="t-slug" required value={f.slug}
                onChange={(e) => setF({ ...f, slug: e.target.value })} />
            </Col>
            <Col md>
              <Form.Label htmlFor="t-name">Display name</Form.Label>
              <Form.Control id="t-name" required value={f.displayName}
                onChange={(e) => setF({ ...f, displayName: e.target.value })} />
            </Col>
            <Col md>
              <Form.Label htmlFor="t-email">Admin email</Form.Label>
              <Form.Control id="t-email" type="email" required value={f.email}
                onChange={(e) => setF({ ...f, email: e.target.value })} />
            </Col>
            <Col md>
              <Form.Label htmlFor="t-hosting">Hosting</Form.Label>
              <Form.Select id="t-hosting" required value={f.hosting}
                onChange={(e) => setF({ ...f, hosting: e.target.value as 'hosted' | 'self_host' })}>
                <option value="hosted">Hosted</option>
                <option value="self_host">Self-hosted</option>
              </Form.Select>
            </Col>
          </Row>
          <Button type="submit" size="sm" className="mt-2" disabled={busy}>
            <Busy on={busy}>Create deployment</Busy>
          </Button>
          {error && <div className="text-danger mt-2">{error}</div>}
        </Form>
      </Card.Body>
    </Card>
  );
}

function TenantRow({ t, onDone, onFailed }: {
  t: Tenant;
  onDone: () => void;
  onFailed: (text: string) => void;
}) {
  const [asking, setAsking] = useState(false);
  const { pending: busy, run } = useAction({ onError: onFailed, onSettled: () => setAsking(false) });
  const act = (what: 'suspend' | 'reactivate' | 'archive') =>
    run('run', async () => {
      const params = { params: { path: { tenantId: t.id } } };
      if (what === 'suspend') await call(api.POST('/v1/tenants/{tenantId}/suspend', params));
      if (what === 'reactivate') await call(api.POST('/v1/tenants/{tenantId}/reactivate', params));
      if (what === 'archive') await call(api.POST('/v1/tenants/{tenantId}/archive', params));
      onDone();
    });
  const snapshot = t.kind === 'snapshot';
  return (
    <tr>
      <td>
        <Peek
          rows={[
            ['Slug', t.slug, { mono: true }],
            ['Type', kindLabel(t.kind)],
            ['Hosting', label(t.hostingKind)],
            ['Branch', t.branch ?? '—'],
            ['Reported', <Rel at={t.reportedAt} />],
            ['Tenant id', t.id, { mono: true }],
          ]}
        >
          <Link to={`/tenants/${t.id}`}>{t.displayName || t.slug}</Link>
        </Peek>
        {t.kind === 'preview' && <Badge bg="secondary" className="ms-2">Preview</Badge>}
        {t.kind === 'snapshot' && <Badge bg="primary" className="ms-2">Backup instance</Badge>}
      </td>
      <td>
        <StatusBadge value={t.state} />
      </td>
      <td>
        {t.reportedVersion ? (
          <Peek rows={[['Version', t.reportedVersion, { mono: true }], ['Reported', absTime(t.reportedAt)]]}>
            {shortVersion(t.reportedVersion)}
          </Peek>
        ) : (
          '—'
        )}
      </td>
      <td className="text-end">
        {asking ? (
          <Confirm word="archive" busy={busy} onYes={() => act('archive')} onCancel={() => setAsking(false)} />
        ) : (
          <span className="d-inline-flex gap-2">
            {t.state === 'active' && !snapshot && (
              <Button size="sm" variant="outline-warning" disabled={busy} onClick={() => act('suspend')}>
                Suspend
              </Button>
            )}
            {t.state === 'suspended' && !snapshot && (
              <Button size="sm" variant="outline-success" disabled={busy} onClick={() => act('reactivate')}>
                Reactivate
              </Button>
            )}
            {t.kind === 'tenant' && t.state !== 'archived' && (
              <Button size="sm" variant="outline-danger" disabled={busy} onClick={() => setAsking(true)}>
                Archive
              </Button>
            )}
          </span>
        )}
      </td>
    </tr>
  );
}

export function Deployments() {
  const list = useLoad(async () => {
    const [tenants, mcp] = await Promise.all([
      call(api.GET('/v1/tenants')),
      call(api.GET('/v1/services/mcp')),
    ]);
    return { tenants, mcp };
  });
  const [open, setOpen] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const d = list.data;
  const reload = () => {
    setFailure(null);
    void list.reload();
  };
  return (
    <>
      <div className="d-flex align-items-center gap-3 mb-3">
        <h1 className="h4 mb-0">Deployments{d ? ` (${d.tenants.total})` : ''}</h1>
        {d?.mcp && (
          <span className="d-inline-flex gap-2 align-items-center">
            <McpState mcp={d.mcp} />
            <StatusBadge value={d.mcp.state} />
          </span>
        )}
        <Button size="sm" variant="outline-primary" className="ms-auto" onClick={() => setOpen(!open)}>
          {open ? 'Close' : 'New…'}
        </Button>
      </div>
      {open && (
        <>
          <PreviewForm onDone={reload} />
          <TenantForm onDone={reload} />
        </>
      )}
      <Card>
        <Card.Header>All deployments</Card.Header>
        <Card.Body>
          {failure || list.error ? (
            <Failure text={failure ?? list.error} />
          ) : d === undefined ? (
            <p className="text-secondary mb-0">Loading…</p>
          ) : d.tenants.items.length === 0 ? (
            <p className="text-secondary mb-0">No deployments.</p>
          ) : (
            <Table size="sm" className="table-compact mb-0" hover>
              <thead>
                <tr>
                  <th>Name</th>
                  <th>State</th>
                  <th>Version</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {d.tenants.items.map((t) => (
                  <TenantRow key={t.id} t={t} onDone={reload} onFailed={setFailure} />
                ))}
              </tbody>
            </Table>
          )}
        </Card.Body>
      </Card>
    </>
  );
}
