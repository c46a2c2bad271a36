import { useEffect, useState } from "react";
import { anonymous, credential, forgetCredentials, LOGOUT_EVENT } from "./lib/api";
import { Shell } from "./Shell";
import { SignIn } from "./screens/SignIn";
import { StoreProvider, useStore } from "./store";

export function App() {
  return (
    <StoreProvider>
      <Root />
    </StoreProvider>
  );
}

function Root() {
  const store = useStore();
  const [signedIn, setSignedIn] = useState(() => credential() !== "");

  useEffect(() => {
    if (signedIn) {
      void store.fetchMe();
      void store.reload();
    }
    const onLogout = () => setSignedIn(false);
    window.addEventListener(LOGOUT_EVENT, onLogout);
    return () => window.removeEventListener(LOGOUT_EVENT, onLogout);
    // Start runs once; later sign-ins load through onSignedIn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onSignedIn = () => {
    setSignedIn(true);
    store.go("overview");
    void store.fetchMe();
    void store.reload();
  };

  const logout = async () => {
    try {
      await anonymous("POST", "/v1/logout");
    } catch {
      // signing out locally is what matters
    }
    forgetCredentials();
    setSignedIn(false);
  };

  if (!signedIn) return <SignIn onSignedIn={onSignedIn} />;
  return <Shell onLogout={logout} />;
}
