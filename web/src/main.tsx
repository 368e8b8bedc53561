import 'bootstrap/dist/css/bootstrap.min.css';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { App } from './App';
import { goToLogin } from './api/client';

// Nothing is shown until the session is known: without one the browser goes
// to sign in, and any other failure leaves the page empty.
async function start() {
  const r = await fetch('/v1/auth/me', { credentials: 'include' });
  if (r.status === 401) {
    goToLogin();
    return;
  }
  if (!r.ok) throw new Error(`auth/me failed: ${r.status}`);
  const me = (await r.json()) as { username?: string };
  createRoot(document.getElementById('app')!).render(
    <StrictMode>
      <BrowserRouter>
        <App username={me.username ?? ''} />
      </BrowserRouter>
    </StrictMode>,
  );
}

void start();
