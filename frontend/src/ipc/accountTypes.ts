// The records of the account and Sorbel commands as the shell sends them (snake_case keys).

export interface UserProfile {
  id: string;
  name: string;
  avatar: string | null;
}

export interface AuthStatus {
  logged_in: boolean;
  user: UserProfile | null;
}

export interface LoginPollResult {
  status: "pending" | "success" | "expired" | "error";
  auth: AuthStatus | null;
  message: string | null;
  transient_error?: string;
}

export interface KeyBilling {
  system_managed: boolean;
  team: boolean;
  coding_plan: boolean;
  token_plan: boolean;
  balance: boolean;
}

export interface StoredModelMeta {
  display_name: string | null;
  context_len: number | null;
  modalities: string[];
  model_type: string | null;
  context_len_from_server: boolean;
}

// One key slot: its models in order, the hidden ones, the newly added ones and their metadata.
export interface SorbelSlotStatus {
  bound: boolean;
  key_mask: string | null;
  enabled_models: string[];
  disabled_models: string[];
  models_meta: Record<string, StoredModelMeta>;
  key_billing: KeyBilling | null;
  new_models: string[];
}

export interface SorbelProSlot extends SorbelSlotStatus {
  id: string;
  label: string;
}

export interface SorbelStatus {
  free: SorbelSlotStatus;
  pro: SorbelSlotStatus;
  team: SorbelSlotStatus;
  bound: boolean;
  pros: SorbelProSlot[];
}

export interface CodingPlanOverview {
  plan_name: string;
  plan_tier: string;
  period_end: string;
  support_models: string[];
  buckets: { quota_code: string; usage_percent: number; end_time: string }[];
}

export interface CodingPlanSubscription {
  id: string | number;
  goods_name: string | null;
  plan_tier: string;
  show_plan_tier: string | null;
  status_text: string | null;
  active: boolean;
  [key: string]: unknown;
}

export interface CodingPlanSubscriptionPage {
  page_num: number;
  page_size: number;
  total: number;
  page_count: number;
  content: CodingPlanSubscription[];
}

export interface TokenPlanOverview {
  plan_tier: string;
  period_end: string;
  buckets: { quota_code: string; used: number; limit: number; remaining: number; end_time: string }[];
}

export interface AccountBillingPayload {
  balance: { total: number } | null;
  balance_error: string | null;
  plan: TokenPlanOverview | null;
  plan_error: string | null;
}

export interface TeamOverview {
  team_id: string;
  team_name: string;
  team_role: string;
  allowed_models: string[];
  account_disabled: boolean;
}

export interface TeamQuota {
  unlimited: boolean;
  account_disabled: boolean;
  period_limit_yuan: number | null;
  spent_yuan: number | null;
  remaining_yuan: number | null;
  period_end: string;
}

export interface TeamOverviewPayload {
  team: TeamOverview | null;
  quota: TeamQuota | null;
  quota_error: string | null;
}

export interface ApiKeyItem {
  key_id: string;
  name: string;
  mask: string;
  created_at: string;
  selected: boolean;
  billing: KeyBilling;
}

export interface ApiKeyListPayload {
  keys: ApiKeyItem[];
  complete: boolean;
}
