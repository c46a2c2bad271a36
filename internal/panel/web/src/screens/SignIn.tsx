import * as Tabs from "@radix-ui/react-tabs";
import { Cloud } from "lucide-react";
import { useState, type FormEvent } from "react";
import { anonymous, API_KEY_KEY, errorMessage, SESSION_KEY } from "../lib/api";
import { Button, Field, Input } from "../components/ui";
import { useInFlight } from "../lib/in_flight";

const TAB = "rounded px-3 py-1.5 text-slate-600 data-[state=active]:bg-white data-[state=active]:text-slate-900 data-[state=active]:shadow-sm";

type SignupAnswer = { session_token?: string; api_key?: string };

export function SignIn({ onSignedIn }: { onSignedIn: () => void }) {
  const [tab, setTab] = useState("login");
  const [error, setError] = useState("");
  const [busy, runOnce] = useInFlight();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [name, setName] = useState("");
  const [confirm, setConfirm] = useState("");

  // A second Enter or click while the first request runs sends nothing.
  const run = (work: () => Promise<void>) =>
    runOnce(async () => {
      setError("");
      try {
        await work();
        onSignedIn();
      } catch (e) {
        setError(errorMessage(e));
      }
    });

  const login = (ev?: FormEvent) => {
    ev?.preventDefault();
    void run(async () => {
      if (!email.trim() || !password) throw new Error("Informe email e senha");
      const answer = await anonymous<{ session_token?: string }>("POST", "/v1/login", { email: email.trim(), password });
      if (!answer?.session_token) throw new Error("Sessão não emitida pelo servidor");
      localStorage.setItem(SESSION_KEY, answer.session_token);
    });
  };

  const signup = (ev?: FormEvent) => {
    ev?.preventDefault();
    void run(async () => {
      if (!name.trim() || !email.trim() || !password) throw new Error("Preencha todos os campos");
      if (password.length < 8) throw new Error("A senha precisa ter pelo menos 8 caracteres");
      if (password !== confirm) throw new Error("As senhas não conferem");
      const answer = await anonymous<SignupAnswer>("POST", "/v1/signup", { name: name.trim(), email: email.trim(), password });
      if (answer?.session_token) localStorage.setItem(SESSION_KEY, answer.session_token);
      if (answer?.api_key) localStorage.setItem(API_KEY_KEY, answer.api_key);
    });
  };

  const switchTab = (t: string) => {
    setTab(t);
    setError("");
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-gradient-to-br from-slate-50 to-indigo-50 p-4">
      <div className="w-full max-w-sm rounded-xl border border-slate-200 bg-white p-8 shadow-sm">
        <div className="mb-6 flex items-center gap-2">
          <Cloud className="text-indigo-600" />
          <h1 className="text-xl font-semibold">Quorvel Cloud</h1>
        </div>
        <Tabs.Root value={tab} onValueChange={switchTab}>
          <Tabs.List className="mb-5 grid grid-cols-2 rounded-md bg-slate-100 p-1 text-sm">
            <Tabs.Trigger value="login" className={TAB}>
              Entrar
            </Tabs.Trigger>
            <Tabs.Trigger value="signup" className={TAB}>
              Criar conta
            </Tabs.Trigger>
          </Tabs.List>
          <Tabs.Content value="login">
            <form className="space-y-4" onSubmit={login} noValidate>
              <Field label="Email">
                <Input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
              </Field>
              <Field label="Senha">
                <Input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
              </Field>
              <Button type="submit" className="w-full" disabled={busy}>
                Entrar
              </Button>
            </form>
          </Tabs.Content>
          <Tabs.Content value="signup">
            <form className="space-y-4" onSubmit={signup} noValidate>
              <Field label="Nome">
                <Input autoComplete="name" value={name} onChange={(e) => setName(e.target.value)} />
              </Field>
              <Field label="Email">
                <Input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
              </Field>
              <Field label="Senha">
                <Input type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
              </Field>
              <Field label="Confirmar senha">
                <Input type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </Field>
              <Button type="submit" className="w-full" disabled={busy}>
                Criar conta
              </Button>
            </form>
          </Tabs.Content>
        </Tabs.Root>
        {error ? (
          <p role="alert" className="mt-4 rounded-md bg-red-50 px-3 py-2 text-sm text-red-700">
            {error}
          </p>
        ) : null}
      </div>
    </div>
  );
}
