import { useState } from 'react';
import { Button, Form } from 'react-bootstrap';
import { useNavigate } from 'react-router';
import { api, call, type Schemas } from '../../api/client';
import { useAction } from '../../lib/hooks';
import { Failure } from '../../components/ui';

export function DeleteControl({ t }: { t: Schemas['Tenant'] }) {
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState('');
  const { pending: busy, error, run } = useAction();
  const navigate = useNavigate();
  const remove = async () => {
    const done = await run('run', () =>
      call(api.DELETE('/v1/tenants/{tenantId}/deployment', {
        params: { path: { tenantId: t.id }, query: { confirmSlug: typed } },
      })),
    );
    if (done) navigate('/tenants');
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
