import { useState, type FormEvent } from 'react';
import { Badge, Button, Card, Col, Form, Row, Spinner, Table } from 'react-bootstrap';
import { Link, useNavigate, useParams } from 'react-router';
import { api, call, messageOf, type Schemas } from '../api/client';
import { useLoad } from '../lib/hooks';
import { absTime, label, plural, size } from '../lib/format';
import { Busy, Failure, Peek, Rel, StatusBadge } from '../components/ui';

type Tenant = Schemas['Tenant'];
type Drill = Schemas['RestoreDrill'];

// A read whose failure counts as no data.
async function maybe<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p;
  } catch {
    return undefined;
  }
}

function path(tenantId: string) {
  return { params: { path: { tenantId } } };
}

async function readAll(id: string) {
  const tenant = await call(api.GET('/v1/tenants/{tenantId}', path(id)));
  const [deployment, routes, info, backups, drills] = await Promise.all([
    maybe(call(api.GET('/v1/tenants/{tenantId}/deployment', path(id)))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/routes', path(id)))),
    maybe(call(api.GET('/v1/control-plane'))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/backups', path(id)))),
    maybe(call(api.GET('/v1/tenants/{tenantId}/restore-drills', path(id)))),
  ]);
  const mail = await maybe(call(api.GET('/v1/tenants/{tenantId}/mail', path(id))));
  return { tenant, deployment, routes, info, backups, drills, mail };
}

export function mismatchText(d: Schemas['Deployment']) {
  const imageOk = (d.actualImage ?? '') === d.desiredImage;
  const stateOk = d.actualState === d.desiredState;
  if (!imageOk && !stateOk) return { imageOk, stateOk, text: 'Image and state differ from desired.' };
  if (imageOk && !stateOk) return { imageOk, stateOk, text: 'State differs from desired.' };
  return { imageOk, stateOk, text: 'Image differs from desired.' };
}

function ImagePin({ d, onChanged }: { d: Schemas['Deployment']; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState(d.imagePin ?? '');
  const [images, setImages] = useState<Schemas['Image'][] | null>(null);
  const [imagesError, setImagesError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'pin' | 'unpin' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const openForm = async () => {
    setText(d.imagePin ?? '');
    setOpen(true);
    if (images !== null || imagesError !== null) return;
    try {
      const list = await call(api.GET('/v1/images'));
      setImages(list.items);
    } catch (e) {
      setImagesError(messageOf(e));
    }
  };
  const set = async (image: string | null) => {
    setBusy(image === null ? 'unpin' : 'pin');
    try {
      await call(
        api.PUT('/v1/tenants/{tenantId}/deployment/image-pin', {
          ...path(d.tenantId),
          body: { image },
        }),
      );
      setError(null);
      setOpen(false);
      onChanged();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void set(text.trim());
  };
  const pinned = d.imagePin != null;
  return (
    <div className={`box my-2 ${pinned ? 'bg-primary-subtle' : ''}`}>
      <div className="d-flex gap-2 align-items-center">
        <span>Image pin</span>
        <span className="font-monospace" data-testid="image-pin">{d.imagePin ?? 'none'}</span>
        <span className="ms-auto d-inline-flex gap-2">
          <Button size="sm" variant="outline-primary" onClick={openForm}>
            {pinned ? 'Change…' : 'Pin image…'}
          </Button>
          {pinned && (
            <Button size="sm" variant="outline-secondary" disabled={busy !== null} onClick={() => set(null)}>
              {busy === 'unpin' ? 'Unpinning…' : 'Unpin'}
            </Button>
          )}
        </span>
      </div>
      {open && (
        <Form onSubmit={submit} className="mt-2 d-flex gap-2 align-items-end flex-wrap">
          <div className="flex-grow-1">
            <Form.Label htmlFor="pin-ref">Tag or image reference</Form.Label>
            <Form.Control id="pin-ref" required placeholder="dev" list="pin-images" value={text}
              onChange={(e) => setText(e.target.value)} />
            <datalist id="pin-images">
              {(images ?? []).map((i) => (
                <option key={i.ref} value={i.tag} label={label(i.kind)} />
              ))}
            </datalist>
          </div>
          <Button type="submit" size="sm" disabled={text.trim() === '' || busy !== null}>
            {busy === 'pin' ? 'Pinning…' : 'Pin'}
          </Button>
          {imagesError && <div className="text-danger w-100">{imagesError}</div>}
        </Form>
      )}
      {error && <div className="text-danger mt-2">{error}</div>}
    </div>
  );
}

function DeploymentCard({ d, snapshot, onChanged }: {
  d: Schemas['Deployment'];
  snapshot: boolean;
  onChanged: () => void;
}) {
  const m = mismatchText(d);
  const converged = m.imageOk && m.stateOk;
  return (
    <Card className="mb-3">
      <Card.Header>Deployment</Card.Header>
      <Card.Body>
        {d.lastError ? (
          <div className="box border-danger text-danger mb-2">
            <strong>Last reconcile failed</strong>
            <div>{d.lastError}</div>
            {!converged && <div>{m.text}</div>}
          </div>
        ) : converged ? (
          <div className="text-success mb-2">Converged.</div>
        ) : (
          <div className="text-warning mb-2">Not converged. {m.text}</div>
        )}
        <Row className="g-2">
          <Col md>
            <div className="box">
              <div className="text-secondary small">Desired</div>
              <StatusBadge value={d.desiredState} tone="neutral" />{' '}
              <span className="font-monospace">{d.desiredImage}</span>
            </div>
          </Col>
          <Col md>
            <div className={`box ${converged ? '' : 'warn'}`}>
              <div className="text-secondary small">Actual</div>
              <StatusBadge value={d.actualState} />{' '}
              <span className="font-monospace">{d.actualImage ?? 'no image reported'}</span>
            </div>
          </Col>
        </Row>
        {!snapshot && <ImagePin d={d} onChanged={onChanged} />}
        <Table size="sm" className="table-compact mb-0 mt-2">
          <tbody>
            <tr><th>Channel</th><td>{label(d.releaseChannel)}</td></tr>
            <tr><th>Rollout ring</th><td>{d.rolloutRing}</td></tr>
            <tr><th>Last updated</th><td><Rel at={d.updatedAt} /></td></tr>
          </tbody>
        </Table>
      </Card.Body>
    </Card>
  );
}

function MailCard({ tenantId, mail, onChanged }: {
  tenantId: string;
  mail: Schemas['Mail'] | undefined;
  onChanged: () => void;
}) {
  const [forward, setForward] = useState(mail?.forwardTo ?? '');
  const [ingest, setIngest] = useState(mail?.ingestEnabled ?? false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    try {
      if (mail) {
        await call(api.PATCH('/v1/tenants/{tenantId}/mail', {
          ...path(tenantId),
          body: { forwardTo: forward === '' ? null : forward, ingestEnabled: ingest },
        }));
      } else {
        const body: Schemas['AllocateMailRequest'] = { ingestEnabled: ingest };
        if (forward !== '') body.forwardTo = forward;
        await call(api.POST('/v1/tenants/{tenantId}/mail', { ...path(tenantId), body }));
      }
      setError(null);
      onChanged();
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card className="mb-3">
      <Card.Header className="d-flex gap-2 align-items-center">
        Mail
        <span className="ms-auto" data-testid="mail-state">
          {mail ? (
            <>
              <span className="font-monospace me-2">{mail.address}</span>
              <StatusBadge value={mail.status} />
            </>
          ) : (
            <Badge bg="secondary">Not allocated</Badge>
          )}
        </span>
      </Card.Header>
      <Card.Body>
        <Form onSubmit={submit} className="d-flex gap-3 align-items-end flex-wrap">
          <div>
            <Form.Label htmlFor="mail-forward">Forward to</Form.Label>
            <Form.Control id="mail-forward" placeholder="optional" value={forward}
              onChange={(e) => setForward(e.target.value)} />
          </div>
          <Form.Check id="mail-ingest" label="Ingest enabled" checked={ingest}
            onChange={(e) => setIngest(e.target.checked)} />
          <Button type="submit" size="sm" disabled={busy}>
            <Busy on={busy}>{mail ? 'Update' : 'Allocate'}</Busy>
          </Button>
        </Form>
        {error && <div className="text-danger mt-2">{error}</div>}
      </Card.Body>
    </Card>
  );
}

export function drillSummary(d: Drill) {
  const compared = d.endpointsTotal != null && d.endpointsTotal > 0;
  return (
    <span className="d-inline-flex gap-2 align-items-center">
      <StatusBadge value={d.status} />
      {compared && <span>{d.endpointsEqual ?? 0}/{d.endpointsTotal}</span>}
      <Rel at={d.startedAt} />
    </span>
  );
}

export function drillAckText(ack: Schemas['RestoreDrillAck']) {
  const detail = ack.detail ? `: ${ack.detail}` : '';
  if (ack.status === 'queued') return 'Restore test queued.';
  return `${ack.status === 'running' ? 'Already running' : 'Unavailable'}${detail}.`;
}

function BackupsCard({ tenantId, backups, drills, onChanged }: {
  tenantId: string;
  backups: Schemas['Backup'][];
  drills: Drill[];
  onChanged: () => void;
}) {
  const [busy, setBusy] = useState<'backup' | 'drill' | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async (what: 'backup' | 'drill') => {
    setBusy(what);
    try {
      if (what === 'backup') {
        await call(api.POST('/v1/tenants/{tenantId}/backups', path(tenantId)));
        setNote('Backup started.');
      } else {
        const ack = await call(api.POST('/v1/tenants/{tenantId}/restore-drills', path(tenantId)));
        setNote(drillAckText(ack));
      }
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setBusy(null);
      onChanged();
    }
  };
  const lastOk = backups.find((b) => b.status === 'ok');
  const tested = backups.find((b) => b.restoreTestedAt != null);
  const drillRunning = drills.some((d) => d.status === 'running');
  return (
    <Card className="mb-3">
      <Card.Header className="d-flex gap-2 align-items-center">
        Backups
        <span className="ms-auto d-inline-flex gap-2">
          <Button size="sm" variant="outline-primary" disabled={busy !== null} onClick={() => run('backup')}>
            <Busy on={busy === 'backup'}>Back up now</Busy>
          </Button>
          <Button size="sm" variant="outline-primary" disabled={busy !== null} onClick={() => run('drill')}>
            <Busy on={busy === 'drill'}>Test restore</Busy>
          </Button>
        </span>
      </Card.Header>
      <Card.Body>
        {note && <div className="text-success mb-2">{note}</div>}
        <Failure text={error} />
        <Row className="g-2 mb-2">
          <Col md>
            <div className="box">
              <div className="text-secondary small">Last backup</div>
              <Rel at={lastOk?.finishedAt} /> {lastOk && <span>· {size(lastOk.sizeBytes)}</span>}
            </div>
          </Col>
          <Col md>
            <div className="box">
              <div className="text-secondary small">Restore tested</div>
              <Rel at={tested?.restoreTestedAt} /> · {plural(drills.length, 'drill')}
            </div>
          </Col>
          <Col md>
            <div className="box">
              <div className="text-secondary small">Latest drill</div>
              {drillRunning ? (
                <span><Spinner animation="border" size="sm" /> running</span>
              ) : drills[0] ? (
                drillSummary(drills[0])
              ) : (
                'never'
              )}
            </div>
          </Col>
        </Row>
        {backups.length === 0 ? (
          <p className="text-secondary mb-0">No backups.</p>
        ) : (
          <Table size="sm" className="table-compact mb-2">
            <thead>
              <tr><th>Taken</th><th>Kind</th><th>Status</th><th>Restore tested</th><th>Size</th></tr>
            </thead>
            <tbody>
              {backups.map((b) => (
                <tr key={b.id}>
                  <td>
                    <Peek rows={[
                      ['Started', absTime(b.startedAt)],
                      ['Finished', absTime(b.finishedAt)],
                      ['Snapshot', b.snapshotRef, { mono: true }],
                      ['Backup id', b.id, { mono: true }],
                    ]}>
                      <Rel at={b.startedAt} />
                    </Peek>
                  </td>
                  <td>{label(b.kind)}</td>
                  <td><StatusBadge value={b.status} /></td>
                  <td><Rel at={b.restoreTestedAt} /></td>
                  <td>{size(b.sizeBytes)}</td>
                </tr>
              ))}
            </tbody>
          </Table>
        )}
        {drills.length > 0 && (
          <>
            <h2 className="h6 mt-3">Restore drills</h2>
            <Table size="sm" className="table-compact mb-0">
              <thead>
                <tr><th>Drill</th><th>Kind</th><th>Host</th><th>Result</th><th>Equal</th></tr>
              </thead>
              <tbody>
                {drills.map((d) => (
                  <tr key={d.id}>
                    <td>
                      <Peek rows={[
                        ['Started', absTime(d.startedAt)],
                        ['Finished', absTime(d.finishedAt)],
                        ['Discounted', String(d.endpointsDiscounted ?? 0)],
                        ['Backup id', d.backupId, { mono: true }],
                        ['Error', d.error ?? '—'],
                      ]}>
                        <Rel at={d.startedAt} />
                      </Peek>
                    </td>
                    <td>{label(d.kind)}</td>
                    <td>{d.node ?? '—'}</td>
                    <td><StatusBadge value={d.status} /></td>
                    <td>
                      {d.endpointsTotal ? `${d.endpointsEqual ?? 0}/${d.endpointsTotal}` : '—'}
                    </td>
                  </tr>
                ))}
              </tbody>
            </Table>
          </>
        )}
      </Card.Body>
    </Card>
  );
}

function DeleteControl({ t }: { t: Tenant }) {
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const navigate = useNavigate();
  const remove = async () => {
    setBusy(true);
    try {
      await call(api.DELETE('/v1/tenants/{tenantId}/deployment', {
        params: { path: { tenantId: t.id }, query: { confirmSlug: typed } },
      }));
      navigate('/tenants');
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  if (error) return <Failure text={error} />;
  if (!open) {
    return (
      <Button size="sm" variant="outline-danger" onClick={() => setOpen(true)}>
        Delete permanently…
      </Button>
    );
  }
  return (
    <div className="box border-danger">
      <Form.Label htmlFor="confirm-slug">Type {t.slug} to confirm.</Form.Label>
      <div className="d-flex gap-2">
        <Form.Control id="confirm-slug" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <Button size="sm" variant="danger" disabled={typed !== t.slug || busy} onClick={remove}>
          {busy ? 'Deleting…' : 'Delete permanently'}
        </Button>
        <Button size="sm" variant="secondary" onClick={() => setOpen(false)}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

export function TenantScreen() {
  const { id = '' } = useParams();
  const all = useLoad(() => readAll(id), [id]);
  if (all.error) return <Failure text={all.error} />;
  const d = all.data;
  if (d === undefined) return <p className="text-secondary">Loading…</p>;
  const t = d.tenant;
  if (!t) return <p className="text-secondary">No deployment.</p>;
  const reload = () => void all.reload();
  return (
    <>
      <Link to="/tenants">← Deployments</Link>
      <div className="d-flex align-items-start my-2">
        <div>
          <h1 className="h4 mb-0">{t.displayName || t.slug}</h1>
          <div className="text-secondary d-flex gap-2 flex-wrap">
            <Peek rows={[
              ['Tenant id', t.id, { mono: true, copy: t.id }],
              ['Tunnel address', t.tunnelIp ?? '—', { mono: true }],
              ['Peer key', t.wgPublicKey ?? '—', { mono: true }],
              ['Version', t.reportedVersion ?? '—'],
              ['Created', absTime(t.createdAt)],
              ['Updated', absTime(t.updatedAt)],
            ]}>
              <span className="font-monospace">{t.slug}</span>
            </Peek>
            {t.branch && <span>{t.branch}</span>}
            <span>{label(t.hostingKind)}</span>
            {t.hostingKind === 'self_host' && (
              <a href={`/v1/tenants/${t.id}/install`} download="config.ini">config.ini</a>
            )}
          </div>
        </div>
        <div className="ms-auto d-flex gap-2">
          {t.kind === 'preview' && <Badge bg="secondary">Preview</Badge>}
          {t.kind === 'snapshot' && <Badge bg="primary">Backup instance</Badge>}
          <StatusBadge value={t.state} />
        </div>
      </div>
      {d.deployment && (
        <DeploymentCard d={d.deployment} snapshot={t.kind === 'snapshot'} onChanged={reload} />
      )}
      {d.info?.canDeleteDeployments && (
        <div className="mb-3">
          <DeleteControl t={t} />
        </div>
      )}
      <Card className="mb-3">
        <Card.Header>Routes</Card.Header>
        <Card.Body>
          {!d.routes || d.routes.items.length === 0 ? (
            <p className="text-secondary mb-0">No routes.</p>
          ) : (
            <Table size="sm" className="table-compact mb-0">
              <thead><tr><th>Host</th><th>Upstream</th><th>Status</th></tr></thead>
              <tbody>
                {d.routes.items.map((r) => (
                  <tr key={r.id}>
                    <td className="font-monospace">{r.host}</td>
                    <td>
                      <Peek rows={[['Target', r.upstreamTarget, { mono: true }]]}>
                        {label(r.upstreamKind)}
                      </Peek>
                    </td>
                    <td><StatusBadge value={r.status} /></td>
                  </tr>
                ))}
              </tbody>
            </Table>
          )}
        </Card.Body>
      </Card>
      <MailCard key={d.mail?.updatedAt ?? 'none'} tenantId={t.id} mail={d.mail} onChanged={reload} />
      <BackupsCard
        tenantId={t.id}
        backups={d.backups?.items ?? []}
        drills={d.drills?.items ?? []}
        onChanged={reload}
      />
    </>
  );
}
