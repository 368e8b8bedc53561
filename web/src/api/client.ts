import createClient, { type Middleware } from 'openapi-fetch';
import type { components, paths } from './schema';

export type Schemas = components['schemas'];

export const loginAddress = '/v1/auth/login';

export function goToLogin(): void {
  window.location.assign(loginAddress);
}

// Every 401, from any call, means the session is gone: sign in again.
const signInOn401: Middleware = {
  onResponse({ response }) {
    if (response.status === 401) goToLogin();
    return undefined;
  },
};

export const api = createClient<paths>({ baseUrl: '', credentials: 'include' });
api.use(signInOn401);

// The text shown for a failed call: the problem's detail, else its title.
export function failureText(body: unknown): string {
  if (body && typeof body === 'object') {
    const p = body as { detail?: unknown; title?: unknown };
    if (typeof p.detail === 'string' && p.detail !== '') return p.detail;
    if (typeof p.title === 'string' && p.title !== '') return p.title;
  }
  return 'Request failed';
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly body: unknown,
  ) {
    super(failureText(body));
  }
}

// Awaits one call, answering its data or throwing its failure text.
export async function call<T>(
  p: Promise<{ data?: T; error?: unknown; response: Response }>,
): Promise<T> {
  const r = await p;
  if (!r.response.ok) throw new ApiError(r.response.status, r.error);
  return r.data as T;
}

// The failure text of an answer saying that what was asked for is not there
// (404); null for any other failure.
export function notFoundText(e: unknown): string | null {
  return e instanceof ApiError && e.status === 404 ? e.message : null;
}

export function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : 'Request failed';
}
