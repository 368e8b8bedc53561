import { useEffect, useRef, useState } from 'react';
import { Button, Container, Nav, Navbar, Spinner } from 'react-bootstrap';
import { NavLink } from 'react-router';
import { api, call, goToLogin, messageOf } from '../api/client';

type Shown =
  | { kind: 'idle' }
  | { kind: 'queued' | 'running' }
  | { kind: 'done' | 'disabled' | 'gone' }
  | { kind: 'failed'; error: string }
  | { kind: 'error'; text: string };

const maxRereads = 300;

function ReconcileState({ shown }: { shown: Shown }) {
  switch (shown.kind) {
    case 'queued':
    case 'running':
      return (
        <span className="text-info">
          <Spinner animation="border" size="sm" />
          {shown.kind === 'queued' ? ' Queued' : ' Reconciling'}
        </span>
      );
    case 'done':
      return <span className="text-success">Reconciled</span>;
    case 'failed':
      return (
        <span className="text-danger" title={shown.error}>
          Reconcile failed
        </span>
      );
    case 'disabled':
      return <span className="text-secondary">Reconciler disabled.</span>;
    case 'gone':
      return <span className="text-secondary">Pass gone</span>;
    case 'error':
      return <span className="text-danger">{shown.text}</span>;
    default:
      return null;
  }
}

function useReconcile() {
  const [shown, setShown] = useState<Shown>({ kind: 'idle' });
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const poll = (passId: number, reads: number) => {
    timer.current = window.setTimeout(async () => {
      try {
        const pass = await call(
          api.GET('/v1/reconcile/{passId}', { params: { path: { passId } } }),
        );
        const state = pass?.state;
        if (state === 'queued' || state === 'running') {
          setShown({ kind: state });
          if (reads < maxRereads) poll(passId, reads + 1);
        } else if (state === 'done') {
          setShown({ kind: 'done' });
        } else if (state === 'failed') {
          setShown({ kind: 'failed', error: pass.error ?? '' });
        } else {
          setShown({ kind: 'gone' });
        }
      } catch (e) {
        setShown({ kind: 'error', text: messageOf(e) });
      }
    }, 1000);
  };

  const trigger = async () => {
    window.clearTimeout(timer.current);
    setShown({ kind: 'queued' });
    try {
      const ack = await call(api.POST('/v1/reconcile'));
      if (ack?.passId == null) {
        setShown({ kind: 'disabled' });
        return;
      }
      poll(ack.passId, 0);
    } catch (e) {
      setShown({ kind: 'error', text: messageOf(e) });
    }
  };
  return { shown, trigger };
}

const links: [string, string][] = [
  ['/', 'Fleet'],
  ['/tenants', 'Deployments'],
  ['/backups', 'Backups'],
  ['/releases', 'Releases'],
  ['/nodes', 'Hosts'],
  ['/audit', 'Audit'],
];

export function NavBar({ username }: { username: string }) {
  const { shown, trigger } = useReconcile();
  const running = shown.kind === 'queued' || shown.kind === 'running';
  const logout = async () => {
    try {
      await fetch('/v1/auth/logout', { method: 'POST', credentials: 'include' });
    } finally {
      goToLogin();
    }
  };
  return (
    <Navbar bg="body-tertiary" sticky="top" expand="md" className="border-bottom">
      <Container fluid>
        <Navbar.Brand as={NavLink} to="/">
          vyr control
        </Navbar.Brand>
        <Navbar.Toggle aria-controls="nav" />
        <Navbar.Collapse id="nav">
          <Nav className="me-auto">
            {links.map(([to, text]) => (
              <Nav.Link as={NavLink} to={to} end={to === '/'} key={to}>
                {text}
              </Nav.Link>
            ))}
          </Nav>
          <div className="d-flex align-items-center gap-3">
            <span data-testid="reconcile-state">
              <ReconcileState shown={shown} />
            </span>
            <Button size="sm" variant="outline-info" disabled={running} onClick={trigger}>
              Reconcile
            </Button>
            <span className="text-secondary">{username}</span>
            <Button size="sm" variant="outline-secondary" onClick={logout}>
              Logout
            </Button>
          </div>
        </Navbar.Collapse>
      </Container>
    </Navbar>
  );
}
