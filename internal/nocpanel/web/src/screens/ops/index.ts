import type { ComponentType } from "react";
import type { ScreenProps, SectionId } from "../../lib/session";

// The operations screens by section; the shell shows the overview for a
// section that has none here.
export const opsScreens: Partial<Record<SectionId, ComponentType<ScreenProps>>> = {};
