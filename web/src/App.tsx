import { Route, Routes } from 'react-router';
import { NavBar } from './components/NavBar';
import { NotFound } from './components/NotFound';
import { Fleet } from './screens/Fleet';
import { Deployments } from './screens/Deployments';
import { TenantScreen } from './screens/Tenant';
import { Backups } from './screens/Backups';
import { Releases } from './screens/Releases';
import { Hosts } from './screens/Hosts';
import { Audit } from './screens/Audit';

export function App({ username }: { username: string }) {
  return (
    <>
      <NavBar username={username} />
      <main className="container-fluid py-3">
        <Routes>
          <Route path="/" element={<Fleet />} />
          <Route path="/tenants" element={<Deployments />} />
          <Route path="/tenants/:id" element={<TenantScreen />} />
          <Route path="/backups" element={<Backups />} />
          <Route path="/releases" element={<Releases />} />
          <Route path="/nodes" element={<Hosts />} />
          <Route path="/audit" element={<Audit />} />
          <Route path="*" element={<NotFound />} />
        </Routes>
      </main>
    </>
  );
}
