#pragma once
// The daemon's protocol, one row per request method. Everything else that lists the methods is built
// from these rows: the `Method` enumeration and its wire names (ipc/request_method.h), the request and
// reply variants with their JSON forms (ipc/request.h, ipc/response.h), whether the adapter may send a
// request again, the daemon's method table and its request audit rows.
//
// A row is `ROW(name, params, response, reply, resend, audit)`:
//   name      the wire name, snake_case; the row's position is the method's index (the alternative of
//             both variants, the slot of the dispatcher's table) and its place in the list that
//             `system_discover` answers
//   params    the parameter record (ipc/params_records.h), `NoParams` for a method that carries none
//   response  the reply record (ipc/response_*.h); each method has its own
//   reply     the "method" word of the reply, left empty when it is the wire name
//   resend    `safe` when running the request twice does no harm (reads, lists, status, searches),
//             `once` when it starts, stops, mutates, moves a cursor or shuts down
//   audit     `audited` when the dispatcher writes a request audit row, `unaudited` when not
// CamelCase names for messages ("IpcRequest::Health") are derived from the words.
//
// Adding a method: its row here, its records beside the others, and a handler that registers its arm.
//
// Expand with a macro taking the six columns: #define ROW(name, params, response, reply, resend, audit).

// clang-format off
#define CW_IPC_METHOD_ROWS(ROW) \
    ROW(system_discover,         NoParams,                   DiscoverResponse,             ,             safe, audited)   \
    ROW(health,                  NoParams,                   HealthResponse,               ,             safe, unaudited) \
    ROW(policy_status,           NoParams,                   PolicyStatusResponse,         ,             safe, audited)   \
    ROW(self_check,              NoParams,                   SelfCheckResponse,            ,             once, audited)   \
    ROW(bucket_events_since,     BucketEventsSinceParams,    BucketEventsSinceResponse,    ,             safe, audited)   \
    ROW(bucket_wait,             BucketWaitParams,           BucketWaitResponse,           ,             safe, audited)   \
    ROW(bucket_summary,          BucketSummaryParams,        BucketSummaryResponse,        ,             safe, audited)   \
    ROW(event_context,           EventContextParams,         EventContextResponse,         ,             safe, audited)   \
    ROW(command_start_combed,    CommandStartParams,         CommandStartResponse,         ,             once, audited)   \
    ROW(command_status,          CommandStatusParams,        CommandStatusResponse,        ,             safe, audited)   \
    ROW(command_output_tail,     CommandOutputTailParams,    CommandOutputTailResponse,    ,             safe, audited)   \
    ROW(registry_search,         RegistrySearchParams,       RegistrySearchResponse,       ,             safe, audited)   \
    ROW(registry_get,            RegistryGetParams,          RegistryGetResponse,          ,             safe, audited)   \
    ROW(registry_upsert,         RegistryUpsertParams,       RegistryUpsertResponse,       ,             once, audited)   \
    ROW(registry_test,           RegistryTestParams,         RegistryTestResponse,         ,             safe, audited)   \
    ROW(registry_activate,       RegistryActivateParams,     RegistryActivateResponse,     ,             once, audited)   \
    ROW(registry_import_pack,    RegistryImportPackParams,   RegistryImportPackResponse,   ,             once, audited)   \
    ROW(registry_deactivate,     RegistryDeactivateParams,   RegistryDeactivateResponse,   ,             once, audited)   \
    ROW(registry_list_active,    ListLimitParams,            RegistryListActiveResponse,   ,             safe, audited)   \
    ROW(file_read_window,        FileReadWindowParams,       FileReadWindowResponse,       ,             safe, audited)   \
    ROW(file_search,             FileSearchParams,           FileSearchResponse,           ,             safe, audited)   \
    ROW(file_watch_start,        FileWatchStartParams,       FileWatchStartResponse,       ,             once, audited)   \
    ROW(file_watch_stop,         FileWatchStopParams,        FileWatchStopResponse,        ,             once, audited)   \
    ROW(file_watch_list,         NoParams,                   FileWatchListResponse,        ,             safe, audited)   \
    ROW(pty_command_start,       PtyCommandStartParams,      PtyCommandStartResponse,      ,             once, audited)   \
    ROW(pty_command_write_stdin, PtyCommandWriteStdinParams, PtyCommandWriteStdinResponse, ,             once, audited)   \
    ROW(pty_command_stop,        PtyCommandStopParams,       PtyCommandStopResponse,       ,             once, audited)   \
    ROW(pty_command_list,        NoParams,                   PtyCommandListResponse,       ,             safe, audited)   \
    ROW(runtime_state,           ListLimitParams,            RuntimeStateResponse,         ,             safe, audited)   \
    ROW(probe_list,              ListLimitParams,            ProbeListResponse,            ,             safe, audited)   \
    ROW(probe_status,            ProbeStatusParams,          ProbeStatusResponse,          ,             safe, audited)   \
    ROW(audit_since,             AuditSinceParams,           AuditSinceResponse,           ,             safe, audited)   \
    ROW(subscription_open,       SubscriptionOpenParams,     SubscriptionOpenResponse,     ,             once, audited)   \
    ROW(subscription_pull,       SubscriptionPullParams,     SubscriptionPullResponse,     ,             once, audited)   \
    ROW(subscription_list,       SubscriptionListParams,     SubscriptionListResponse,     ,             safe, audited)   \
    ROW(subscription_close,      SubscriptionCloseParams,    SubscriptionCloseResponse,    ,             once, audited)   \
    ROW(subscription_seek,       SubscriptionSeekParams,     SubscriptionSeekResponse,     ,             once, audited)   \
    ROW(shutdown,                NoParams,                   ShutdownAck,                  shutdown_ack, once, audited)
// clang-format on
