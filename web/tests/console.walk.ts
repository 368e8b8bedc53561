import { expect, test, type Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';

// One operator's walk through the console against the running daemon.
const shots = `${process.env.CONSOLE_ARTIFACTS ?? 'test-results'}/screens`;
mkdirSync(shots, { recursive: true });

async function shot(page: Page, name: string) {
  await page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
}

async function nav(page: Page, label: string) {
  await page.getByRole('navigation').getByRole('link', { name: label, exact: true }).click();
}

async function createDeployment(page: Page, slug: string, name: string, hosting: string) {
  await page.locator('#t-slug').fill(slug);
  await page.locator('#t-name').fill(name);
  await page.locator('#t-email').fill(`ops+${slug}@vyr.test`);
  await page.locator('#t-hosting').selectOption(hosting);
  await page.getByRole('button', { name: 'Create deployment' }).click();
  await expect(page.getByRole('link', { name, exact: true })).toBeVisible();
}

function row(page: Page, name: string) {
  return page.getByRole('row').filter({ has: page.getByRole('link', { name, exact: true }) });
}

test('an operator signs in and works through every screen', async ({ browser, page }) => {
  // The console must run whole under its own content policy.
  const refused: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) refused.push(m.text());
  });
  page.on('pageerror', (e) => refused.push(String(e)));

  // No session yet: the console sends the browser through the provider and
  // back to the first screen.
  await page.goto('/');
  await expect(page.getByRole('heading', { name: 'Fleet' })).toBeVisible();
  await expect(page.getByText('alice')).toBeVisible();
  expect(new URL(page.url()).pathname).toBe('/');

  // The first screen of a load with nothing cached (a new context holding
  // only the session cookie), as the browser timed it from navigation start.
  const cold = await browser.newContext({ storageState: await page.context().storageState() });
  const coldPage = await cold.newPage();
  await coldPage.goto('/');
  await coldPage.getByRole('heading', { name: 'Fleet' }).waitFor();
  const firstScreenMs = await coldPage.evaluate(() => performance.now());
  await cold.close();
  writeFileSync(`${shots}/first-screen.json`, JSON.stringify({ firstScreenMs }) + '\n');
  await shot(page, 'fleet');

  await nav(page, 'Deployments');
  await expect(page.getByRole('heading', { name: /^Deployments/ })).toBeVisible();
  await page.getByRole('button', { name: 'New…' }).click();
  await createDeployment(page, 'walker', 'Walker', 'hosted');
  await createDeployment(page, 'stalled', 'Stalled', 'hosted');

  // The daemon's passes bring the hosted one to active.
  const walker = row(page, 'Walker');
  await expect(async () => {
    await page.reload();
    await expect(walker.getByText('Active', { exact: true })).toBeVisible({ timeout: 1000 });
  }).toPass({ timeout: 60_000 });
  await shot(page, 'deployments');

  await walker.getByRole('button', { name: 'Suspend' }).click();
  await expect(walker.getByText('Suspended', { exact: true })).toBeVisible();
  await shot(page, 'deployments-suspended');
  // Suspended, its host is not served, whatever its route's own status says;
  // the backup overview, of active deployments, says where its backups are.
  await walker.getByRole('link', { name: 'Walker' }).click();
  await expect(page.getByTestId('route-not-served')).toHaveText('the tenant is suspended');
  // Nor is it backed up on request: nothing of it runs to take a backup from.
  await expect(page.getByTestId('backup-not-offered'))
    .toHaveText('Not backed up now: the tenant is suspended');
  await expect(page.getByRole('button', { name: 'Back up now' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Test restore' })).toHaveCount(0);
  await shot(page, 'deployment-suspended');
  await nav(page, 'Backups');
  await expect(page.getByText(/\d+ active deployments?/)).toBeVisible();
  await expect(row(page, 'Walker')).toHaveCount(0);
  await expect(page.getByTestId('backups-scope')).toContainText('on its own page');
  await nav(page, 'Deployments');
  await walker.getByRole('button', { name: 'Reactivate' }).click();
  await expect(walker.getByText('Active', { exact: true })).toBeVisible();

  // One deployment: pin an image.
  await walker.getByRole('link', { name: 'Walker' }).click();
  await expect(page.getByRole('heading', { name: 'Walker' })).toBeVisible();
  await expect(page.getByTestId('image-pin')).toHaveText('none');
  await page.getByText('walker', { exact: true }).hover();
  await expect(page.getByRole('tooltip')).toContainText('Tenant id');
  await page.mouse.move(0, 0);
  await expect(page.getByRole('tooltip')).toHaveCount(0);
  await page.getByRole('button', { name: 'Pin image…' }).click();
  await page.locator('#pin-ref').fill(' dev ');
  await page.getByRole('button', { name: 'Pin', exact: true }).click();
  await expect(page.getByTestId('image-pin')).toContainText('dev');
  await expect(page.getByRole('button', { name: 'Change…' })).toBeVisible();
  await shot(page, 'deployment');

  // The other one never starts here, so it never reached its mail address.
  await page.getByRole('link', { name: '← Deployments' }).click();
  await row(page, 'Stalled').getByRole('link', { name: 'Stalled' }).click();
  await expect(page.getByText('no room for stalled on this host')).toBeVisible();
  await expect(page.getByTestId('mail-state')).toHaveText('Not allocated');
  await page.locator('#mail-forward').fill('ops@example.test');
  await page.getByLabel('Ingest enabled').check();
  await page.getByRole('button', { name: 'Allocate' }).click();
  await expect(page.getByTestId('mail-state')).toContainText('stalled@');
  await expect(page.getByRole('button', { name: 'Update' })).toBeVisible();
  await shot(page, 'deployment-mail');

  // A preview made and deleted: a pass erases it, and the audit log then
  // shows it gone, not as a link to a page that would answer "Not found".
  const answered = await page.evaluate(async () => {
    const post = (path: string, body: object) =>
      fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }).then((r) => r.status);
    return [
      await post('/v1/previews', { branch: 'feature/gone', image: 'vyrd:pr-1' }),
      await post('/v1/previews/delete', { branch: 'feature/gone' }),
    ];
  });
  expect(answered).toEqual([200, 202]);

  // A reconcile pass, followed until it ends.
  await page.getByRole('button', { name: 'Reconcile' }).click();
  await expect(page.getByTestId('reconcile-state')).toHaveText('Reconciled', { timeout: 60_000 });
  await expect(page.getByRole('button', { name: 'Reconcile' })).toBeEnabled();
  await shot(page, 'reconciled');

  await nav(page, 'Audit');
  await expect(page.getByRole('heading', { name: /^Audit log/ })).toBeVisible();
  const audit = page.getByRole('table');
  for (const action of ['mail.allocate', 'deployment.image_pin.set']) {
    await expect(audit.getByText(action, { exact: true })).toBeVisible();
  }
  await expect(audit.getByRole('link', { name: 'Walker' }).first()).toBeVisible();
  await expect(async () => {
    await page.reload();
    await expect(audit.getByTestId('audit-gone').first()).toContainText('feature-gone', {
      timeout: 1000,
    });
  }).toPass({ timeout: 60_000 });
  await expect(audit.getByTestId('audit-gone')).toHaveCount(2);
  await expect(audit.getByRole('link', { name: /feature-gone|Tenant/ })).toHaveCount(0);
  await shot(page, 'audit');

  // The backup overview offers a backup of the running Walker. Between a
  // reactivation and the pass that starts it again, its deployment is
  // recorded stopped and a backup would be refused: the overview then says
  // why instead (the daemon's answer is given that stop here, as the walk
  // cannot hold a pass back).
  await nav(page, 'Backups');
  const walkerBackups = row(page, 'Walker');
  await expect(walkerBackups.getByRole('button', { name: 'Back up' })).toBeVisible();
  await expect(walkerBackups.getByTestId('backup-not-offered')).toHaveCount(0);
  await expect(walkerBackups.getByRole('button', { name: 'Test restore' })).toBeVisible();
  await page.route('**/v1/backups', async (route) => {
    const answer = await route.fetch();
    const overview = await answer.json();
    for (const it of overview.items) if (it.slug === 'walker') it.deploymentStopped = true;
    await route.fulfill({ response: answer, json: overview });
  });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await expect(walkerBackups.getByTestId('backup-not-offered')).toHaveText(
    'Not backed up now: its deployment is stopped until the next reconcile pass starts it again',
  );
  await expect(walkerBackups.getByRole('button', { name: 'Back up' })).toHaveCount(0);
  await expect(walkerBackups.getByRole('button', { name: 'Test restore' })).toHaveCount(0);
  await shot(page, 'backups-deployment-stopped');
  await page.unroute('**/v1/backups');

  // Screens whose operations this control plane may not serve still show
  // their state.
  for (const [label, heading, name] of [
    ['Backups', /^Backups/, 'backups'],
    ['Releases', /^Releases/, 'releases'],
    ['Hosts', /^Hosts/, 'hosts'],
  ] as const) {
    await nav(page, label);
    await expect(page.getByRole('heading', { name: heading })).toBeVisible();
    await expect(page.getByText('Loading…')).toHaveCount(0);
    await shot(page, name);
  }
  await page.getByRole('button', { name: 'Onboard…' }).click();
  await expect(page.getByText("steerd's SSH key")).toBeVisible();
  await expect(page.getByRole('button', { name: 'Onboard', exact: true })).toBeDisabled();
  await page.getByLabel('edge').check();
  await expect(page.getByRole('button', { name: 'Onboard', exact: true })).toBeEnabled();
  await shot(page, 'hosts-onboard');

  // A session that ends meanwhile sends the next call through sign-in again.
  await page.context().clearCookies();
  const signIn = page.waitForRequest('**/v1/auth/login');
  await nav(page, 'Releases');
  await signIn;
  await expect(page.getByRole('heading', { name: 'Fleet' })).toBeVisible();

  // An address no screen has.
  await page.goto('/no/such/screen');
  await expect(page.getByRole('heading', { name: 'Not found' })).toBeVisible();
  await page.getByRole('link', { name: '← Fleet' }).click();
  await expect(page.getByRole('heading', { name: 'Fleet' })).toBeVisible();

  // A deployment that is not there (deleted meanwhile): the same screen, with
  // the API's text, and the same way back.
  await page.goto('/tenants/00000000-0000-4000-8000-000000000000');
  await expect(page.getByRole('heading', { name: 'Not found' })).toBeVisible();
  await expect(page.getByRole('alert')).toContainText(/not found/i);
  await shot(page, 'deployment-gone');
  await page.getByRole('link', { name: '← Fleet' }).click();
  await expect(page.getByRole('heading', { name: 'Fleet' })).toBeVisible();

  // Logout ends the session and signs in again.
  const again = page.waitForRequest('**/v1/auth/login');
  await page.getByRole('button', { name: 'Logout' }).click();
  await again;
  await expect(page.getByRole('heading', { name: 'Fleet' })).toBeVisible();
  expect(refused).toEqual([]);
});
