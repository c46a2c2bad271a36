import { useCallback, useEffect, useState } from "react";
import { noc, type NewOperator, type OperatorAccount, type OperatorChange, type Role } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button, Choice, Form, TextField } from "../../components/controls";
import { Panel, Screen, Table } from "../../components/layout";
import { ErrorLine, OkLine, useMessages } from "../../components/messages";

export const operatorRoles: Role[] = ["observer", "infra", "releases", "admin"];

const blankOperator = { email: "", name: "", password: "", role: "observer" as Role };

export function OperatorsScreen(_props: ScreenProps) {
  const operators = useAsked<OperatorAccount[]>();
  const [form, setForm] = useState(blankOperator);
  const action = useMessages();
  const create = useMessages();

  const load = useCallback(async () => {
    await operators.ask(async () => (await noc.operators()) ?? []);
  }, [operators.ask]);

  useEffect(() => {
    void load();
  }, [load]);

  const patch = async (op: OperatorAccount, body: OperatorChange, done: string) => {
    await action.run(() => noc.updateOperator(op.id, body), done);
    await load();
  };

  const submit = async () => {
    const email = form.email.trim();
    if (email === "" || form.password.length < 12) {
      create.setOk(null);
      create.setError("email + senha 12+ caracteres");
      return;
    }
    const body: NewOperator = { email, name: form.name.trim(), password: form.password, role: form.role };
    const answer = await create.run(() => noc.createOperator(body), "operador criado");
    if (answer === undefined) return;
    setForm(blankOperator);
    await load();
  };

  return (
    <Screen title="Operadores">
      <ErrorLine text={action.error} />
      <OkLine text={action.ok} />
      <AskedList asked={operators.asked} empty="Nenhum operador.">
        {(rows) => (
          <Table
            rows={rows.map((op) => ({
              key: op.id,
              testId: "operator-row",
              dim: op.disabled,
              cells: [
                <span className="font-medium">{op.name}</span>,
                op.email,
                <Choice label={`papel de ${op.email}`} value={op.role} options={operatorRoles} onChange={(v) => void patch(op, { role: v }, "papel alterado")} />,
                <span className={op.mfa ? "text-emerald-400" : "text-slate-500"}>{op.mfa ? "MFA" : "sem MFA"}</span>,
                <div className="flex justify-end gap-2">
                  <Button onClick={() => patch(op, { reset_mfa: true }, "MFA reiniciado")}>reset MFA</Button>
                  <Button tone={op.disabled ? "plain" : "danger"} onClick={() => patch(op, { disabled: !op.disabled }, op.disabled ? "habilitado" : "desabilitado")}>
                    {op.disabled ? "habilitar" : "desabilitar"}
                  </Button>
                </div>,
              ],
            }))}
          />
        )}
      </AskedList>
      <Panel title="Novo operador">
        <Form label="novo operador" onSubmit={submit} submit="criar" messages={create}>
          <TextField label="e-mail" value={form.email} onChange={(v) => setForm({ ...form, email: v })} />
          <TextField label="nome" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
          <TextField label="senha" type="password" autoComplete="new-password" value={form.password} onChange={(v) => setForm({ ...form, password: v })} />
          <Choice label="papel" value={form.role} options={operatorRoles} onChange={(v) => setForm({ ...form, role: v as Role })} />
        </Form>
      </Panel>
    </Screen>
  );
}
