// Operators for the operator console's browser tests: the first admin by the
// bootstrap, more by the admin, sessions by the login, all through the API of
// the operator listener (which wants the listener's own Origin on cookies).
import { newPage } from "./harness.mjs";

export const PASSWORD = "correct horse battery";

// One JSON call to the operator API, with the session cookie when given.
export async function nocAPI(server, method, pathname, body, session) {
  const headers = { Accept: "application/json", Origin: server.nocURL };
  if (session) headers.Cookie = `quorvel_session=${session}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(server.nocURL + pathname, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text, headers: res.headers };
}

function expect(res, status, what) {
  if (res.status !== status) throw new Error(`${what}: ${res.status} ${res.text}`);
  return res;
}

// The session of email, from a login.
export async function login(server, email, password = PASSWORD) {
  const res = expect(await nocAPI(server, "POST", "/v1/noc/login", { email, password }), 200, `login ${email}`);
  const cookie = res.headers.get("set-cookie") || "";
  const m = /quorvel_session=([^;]+)/.exec(cookie);
  if (!m) throw new Error(`login ${email}: no session cookie`);
  return m[1];
}

// The first admin, bootstrapped and signed in: { email, session }.
export async function bootstrapAdmin(server, email = "root@example.com", name = "Root") {
  expect(await nocAPI(server, "POST", "/v1/noc/bootstrap", { name, email, password: PASSWORD }), 201, "bootstrap");
  return { email, name, session: await login(server, email) };
}

// Another operator of the given role, made by the admin and signed in.
export async function operator(server, admin, role, email = `${role}@example.com`, name = `Op ${role}`) {
  expect(
    await nocAPI(server, "POST", "/v1/noc/operators", { email, name, password: PASSWORD, role }, admin.session),
    201,
    `new ${role}`,
  );
  return { email, name, role, session: await login(server, email) };
}

// A page of the operator console already signed in as op (its session
// cookie in a context of its own), opened at "/".
export async function openNoc(browser, server, op, options = {}) {
  const { context, page } = await newPage(browser, server.nocURL, options);
  await context.addCookies([{ name: "quorvel_session", value: op.session, url: server.nocURL }]);
  await page.goto("/");
  return { context, page };
}

// The same on a phone: a touch screen of the given viewport, signed in as op.
export async function openNocOnPhone(browser, server, op, viewport) {
  const context = await browser.newContext({ baseURL: server.nocURL, viewport, locale: "pt-BR", isMobile: true, hasTouch: true });
  await context.addCookies([{ name: "quorvel_session", value: op.session, url: server.nocURL }]);
  const page = await context.newPage();
  await page.goto("/");
  return { context, page };
}
