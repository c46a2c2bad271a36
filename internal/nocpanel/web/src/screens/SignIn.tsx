import { useState } from "react";
import { errorText } from "../lib/api";
import { noc, type Operator } from "../lib/noc";
import { Button, Form, TextField } from "../components/controls";
import { ErrorLine } from "../components/messages";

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

  const submit = async () => {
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
      <div className="flex w-full max-w-sm flex-col gap-3 rounded-xl border border-slate-800 bg-slate-900 px-8 py-7 shadow-lg">
        <h1 className="text-2xl font-semibold tracking-tight">Quorvel NOC</h1>
        <p className="-mt-2 text-sm text-slate-400">{mode === "login" ? "Centro de operações da plataforma" : "Criar o administrador inicial"}</p>
        <Form
          label={mode === "login" ? "Entrar" : "Criar o administrador inicial"}
          column
          onSubmit={submit}
          submit={mode === "login" ? "Entrar" : "Criar administrador"}
          busy={busy}
        >
          {mode === "bootstrap" && <TextField labelAbove label="Nome" value={name} onChange={setName} autoComplete="name" />}
          <TextField labelAbove label="Email" type="email" value={email} onChange={setEmail} autoComplete="username" />
          <TextField
            labelAbove
            label="Senha"
            type="password"
            value={password}
            onChange={setPassword}
            autoComplete={mode === "login" ? "current-password" : "new-password"}
          />
          {mode === "login" && (
            <TextField labelAbove label="Segundo fator (se MFA ativo)" inputMode="numeric" autoComplete="one-time-code" value={totp} onChange={setTotp} />
          )}
          <ErrorLine text={error} />
        </Form>
        {mode === "login" ? (
          <Button tone="link" onClick={() => switchTo("bootstrap")}>
            <span className="text-xs">Primeiro acesso? Criar o administrador inicial</span>
          </Button>
        ) : (
          <Button tone="link" onClick={() => switchTo("login")}>
            <span className="text-xs">Voltar ao login</span>
          </Button>
        )}
      </div>
    </div>
  );
}
