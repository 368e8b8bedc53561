import { useState, type FormEvent } from 'react';
import { Button, Card, Col, Form, Row, Table } from 'react-bootstrap';
import { api, call, messageOf, type Schemas } from '../../api/client';
import { useAction } from '../../lib/hooks';
import { label } from '../../lib/format';
import { Rel, StatusBadge } from '../../components/ui';
import { notRunning } from './running';
import { path } from './shared';

export function mismatchText(d: Schemas['Deployment']) {
  const imageOk = (d.actualImage ?? '') === d.desiredImage;
  const stateOk = d.actualState === d.desiredState;
  if (!imageOk && !stateOk) return { imageOk, stateOk, text: 'Image and state differ from desired.' };
  if (imageOk && !stateOk) return { imageOk, stateOk, text: 'State differs from desired.' };
  return { imageOk, stateOk, text: 'Image differs from desired.' };
}

// What the card says of a deployment without an error: one that does not
// run on purpose is neither converged nor a fault.
export function convergenceText(d: Schemas['Deployment'], tenantState: string, kind: string) {
  const held = notRunning(tenantState, d.actualState, kind);
  if (held) return { tone: 'secondary', text: held.deployment };
  const m = mismatchText(d);
  if (m.imageOk && m.stateOk) return { tone: 'success', text: 'Converged.' };
  return { tone: 'warning', text: `Not converged. ${m.text}` };
}

function ImagePin({ d, onChanged }: { d: Schemas['Deployment']; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState(d.imagePin ?? '');
  const [images, setImages] = useState<Schemas['Image'][] | null>(null);
  const [imagesError, setImagesError] = useState<string | null>(null);
  const { busy, error, run } = useAction<'pin' | 'unpin'>();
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
    const done = await run(image === null ? 'unpin' : 'pin', () =>
      call(api.PUT('/v1/tenants/{tenantId}/deployment/image-pin', { ...path(d.tenantId), body: { image } })),
    );
    if (done) {
      setOpen(false);
      onChanged();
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

export function DeploymentCard({ d, tenantState, kind, onChanged }: {
  d: Schemas['Deployment'];
  tenantState: string;
  kind: string;
  onChanged: () => void;
}) {
  const m = mismatchText(d);
  const converged = m.imageOk && m.stateOk;
  const note = convergenceText(d, tenantState, kind);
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
        ) : (
          <div className={`text-${note.tone} mb-2`}>{note.text}</div>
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
        {kind !== 'snapshot' && <ImagePin d={d} onChanged={onChanged} />}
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
