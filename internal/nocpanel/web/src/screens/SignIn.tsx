import { useState, type FormEvent } from "react";
import { errorText } from "../lib/api";
import { noc, type Operator } from "../lib/noc";
import { buttonClass, inputClass } from "../components/controls";
import { ErrorLine } from "../components/messages";

function Field({ label, children }: { label: string; children: (id: string) => React.ReactNode }) {
  const id = `f-${label.replace(/\W+/g, "-")}`;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs text-slate-400">
        {label}
      </label>
      {children(id)}
    </div>
  );
}

// Signed out: the sign-in form, or the form that creates the first admin.
export function SignIn({ onSignedIn }: { onSignedIn: (op: Operator) => void }) {
  const [mode, setMode] = useState<"login" | "bootstrap">("login");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [totp, setTotp] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const switchTo = (m: "login" | "bootstrap") => {
    setMode(m);
    setError("");
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    let call: () => Promise<Operator>;
    if (mode === "login") {
      if (email.trim() === "" || password === "") {
        setError("Informe email e senha");
        return;
      }
      call = () => noc.login(email.trim(), password, totp.trim());
    } else {
      if (name.trim() === "" || email.trim() === "" || password.length < 12) {
        setError("Nome, email e senha de 12+ caracteres são obrigatórios");
        return;
      }
      call = () => noc.bootstrap(name.trim(), email.trim(), password);
    }
    setError("");
    setBusy(true);
    try {
      onSignedIn(await call());
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <div className="flex min-h-screen items-center justify-center px-4">
      <form
        onSubmit={submit}
        aria-label={mode === "login" ? "Entrar" : "Criar o administrador inicial"}
        className="flex w-full max-w-sm flex-col gap-3 rounded-xl border border-slate-800 bg-slate-900 px-8 py-7 shadow-lg"
      >
        <h1 className="text-2xl font-semibold tracking-tight">Quorvel NOC</h1>
        <p className="-mt-2 text-sm text-slate-400">{mode === "login" ? "Centro de operações da plataforma" : "Criar o administrador inicial"}</p>
        {mode === "bootstrap" && (
          <Field label="Nome">{(id) => <input id={id} className={inputClass} value={name} onChange={(e) => setName(e.target.value)} autoComplete="name" />}</Field>
        )}
        <Field label="Email">
          {(id) => <input id={id} type="email" className={inputClass} value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="username" />}
        </Field>
        <Field label="Senha">
          {(id) => (
            <input
              id={id}
              type="password"
              className={inputClass}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              autoComplete={mode === "login" ? "current-password" : "new-password"}
            />
          )}
        </Field>
        {mode === "login" && (
          <Field label="Segundo fator (se MFA ativo)">
            {(id) => (
              <input
                id={id}
                inputMode="numeric"
                autoComplete="one-time-code"
                className={inputClass}
                value={totp}
                onChange={(e) => setTotp(e.target.value)}
              />
            )}
          </Field>
        )}
        <ErrorLine text={error} />
        <button type="submit" className={buttonClass} disabled={busy}>
          {mode === "login" ? "Entrar" : "Criar administrador"}
        </button>
        {mode === "login" ? (
          <button type="button" className="text-left text-xs text-sky-400 hover:underline" onClick={() => switchTo("bootstrap")}>
            Primeiro acesso? Criar o administrador inicial
          </button>
        ) : (
          <button type="button" className="text-left text-xs text-sky-400 hover:underline" onClick={() => switchTo("login")}>
            Voltar ao login
          </button>
        )}
      </form>
    </div>
  );
}
