import { Link } from 'react-router';
import { Failure } from './ui';

// An address that names nothing: a path no screen has, or a deployment that
// is not there (deleted meanwhile). The API's text, when there is one, says
// which; the way back is the Fleet.
export function NotFound({ detail }: { detail?: string }) {
  return (
    <div>
      <h1 className="h4">Not found</h1>
      <Failure text={detail} />
      <Link to="/">← Fleet</Link>
    </div>
  );
}
