import { useState, type FormEvent } from 'react';
import { Badge, Button, Card, Form } from 'react-bootstrap';
import { api, call, type Schemas } from '../../api/client';
import { useAction } from '../../lib/hooks';
import { Busy, StatusBadge } from '../../components/ui';
import { path } from './shared';

export function MailCard({ tenantId, mail, onChanged }: {
  tenantId: string;
  mail: Schemas['Mail'] | undefined;
  onChanged: () => void;
}) {
  const [forward, setForward] = useState(mail?.forwardTo ?? '');
  const [ingest, setIngest] = useState(mail?.ingestEnabled ?? false);
  const { pending: busy, error, run } = useAction();
  const save = async () => {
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
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (await run('run', save)) onChanged();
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
