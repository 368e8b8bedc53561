import { useState } from 'react';
import { Button, Card, Col, Row, Spinner, Table } from 'react-bootstrap';
import { api, call, type Schemas } from '../../api/client';
import { useAction } from '../../lib/hooks';
import { absTime, label, plural, size } from '../../lib/format';
import { Busy, Failure, Peek, Rel, StatusBadge } from '../../components/ui';
import { path } from './shared';

type Drill = Schemas['RestoreDrill'];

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

// The button that takes a backup now, or where none can be taken, why not
// (see noBackupNow) in its place.
export function BackupNow({ noBackup, busy, disabled, onClick, children }: {
  noBackup: string | null;
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
  children: string;
}) {
  if (noBackup !== null) {
    return (
      <span className="text-secondary small align-self-center" data-testid="backup-not-offered">
        Not backed up now: {noBackup}
      </span>
    );
  }
  return (
    <Button size="sm" variant="outline-primary" disabled={disabled} onClick={onClick}>
      <Busy on={busy}>{children}</Busy>
    </Button>
  );
}

export function BackupsCard({ tenantId, backups, drills, noBackup, onChanged }: {
  tenantId: string;
  backups: Schemas['Backup'][];
  drills: Drill[];
  // Why no backup can be taken now (see noBackupNow); null where one can.
  noBackup: string | null;
  onChanged: () => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const { busy, error, run: start } = useAction<'backup' | 'drill'>({ onSettled: onChanged });
  const run = (what: 'backup' | 'drill') =>
    start(what, async () => {
      if (what === 'backup') {
        await call(api.POST('/v1/tenants/{tenantId}/backups', path(tenantId)));
        setNote('Backup started.');
      } else {
        const ack = await call(api.POST('/v1/tenants/{tenantId}/restore-drills', path(tenantId)));
        setNote(drillAckText(ack));
      }
    });
  const lastOk = backups.find((b) => b.status === 'ok');
  const tested = backups.find((b) => b.restoreTestedAt != null);
  const drillRunning = drills.some((d) => d.status === 'running');
  return (
    <Card className="mb-3">
      <Card.Header className="d-flex gap-2 align-items-center">
        Backups
        <span className="ms-auto d-inline-flex gap-2">
          <BackupNow noBackup={noBackup} busy={busy === 'backup'} disabled={busy !== null}
            onClick={() => run('backup')}>
            Back up now
          </BackupNow>
          {/* A restore drill compares the restored copy with the running
              tenant: where nothing runs, the reason above says why neither
              is offered. */}
          {noBackup === null && (
            <Button size="sm" variant="outline-primary" disabled={busy !== null} onClick={() => run('drill')}>
              <Busy on={busy === 'drill'}>Test restore</Busy>
            </Button>
          )}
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
