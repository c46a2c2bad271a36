// The operator console's frame; its screens come with the operator API
// they read.
export function App() {
  return (
    <div className="flex min-h-screen items-center justify-center">
      <div className="rounded-xl border border-slate-800 bg-slate-900 px-10 py-8 text-center shadow-lg">
        <h1 className="text-2xl font-semibold tracking-tight">Quorvel NOC</h1>
        <p className="mt-2 text-sm text-slate-400">Centro de operações da plataforma</p>
      </div>
    </div>
  );
}
