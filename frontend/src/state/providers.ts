// The user's model providers as the shell last answered them, and the provider a new session
// starts on.
import type { ProvidersConfig } from "../settings/providerForm";
import { signal } from "./signal";

// Null until the first answer of providers_get.
export const providersConfig = signal<ProvidersConfig | null>(null);

// The default provider and its first model, when that provider exists, is enabled and names a
// model; null otherwise (a session without a provider runs on the hosted service).
export function defaultChoice(config: ProvidersConfig | null): { provider: string; model: string } | null {
  if (!config || !config.default_provider) return null;
  const provider = config.providers[config.default_provider];
  if (!provider || provider.disabled) return null;
  const model = provider.models.map((m) => m.model).find(Boolean);
  return model ? { provider: config.default_provider, model } : null;
}
