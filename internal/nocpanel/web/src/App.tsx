import { useEffect, useState } from "react";
import { noc, type Operator } from "./lib/noc";
import { SignIn } from "./screens/SignIn";
import { Shell } from "./shell/Shell";

// Start: ask who is signed in; the answer opens the shell, any failure the
// sign-in form. "noc:logout" (a 401 anywhere) signs the operator out.
export function App() {
  const [me, setMe] = useState<Operator | null | undefined>(undefined);

  useEffect(() => {
    let live = true;
    noc.me().then(
      (op) => live && setMe((cur) => (cur === undefined ? op : cur)),
      () => live && setMe((cur) => (cur === undefined ? null : cur)),
    );
    const out = () => setMe(null);
    window.addEventListener("noc:logout", out);
    return () => {
      live = false;
      window.removeEventListener("noc:logout", out);
    };
  }, []);

  if (me === undefined) {
    return <p className="p-8 text-slate-400">Carregando…</p>;
  }
  if (me === null) return <SignIn onSignedIn={setMe} />;
  return <Shell me={me} onSignOut={() => setMe(null)} />;
}
