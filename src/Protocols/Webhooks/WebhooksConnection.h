#pragma once
// The "Webhooks" connection type: 64 configured targets; a write to
// "target/N" sends target N's request once (GET with a query, form or
// multipart POST, raw POST, PUT, DELETE, or a Slack, Teams or Mattermost
// message), with the write's details filled into the target's texts. The
// reply's body is not used; a failed request fails the write.
//
// What a written value may do is bounded: inserted into the URL it may carry
// a path, a query or a whole URL, but never a control character (bytes that
// cannot stand in a URL are encoded); form and multipart fields are
// name/value pairs; it never names a file to upload (only the configured text
// does); and credentials go only to the host the configured URL names, never
// to a host a value or a redirect leads to.

#include "Classes/Connections/BaseRequestConnection.h"
#include "Protocols/Webhooks/WebhooksProtocol.h"


class TWebhooksConnectionConfigData final
    : public TConnectionConfigDataClass<TWebhooksConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Webhooks";
  static constexpr std::string_view ClassCategory = "Notifications";
  static constexpr std::string_view ClassDescription = "Webhooks";

  TWebhookTargetArray Targets;
  // Trusted besides the system's store for https targets, and the pinned
  // certificates of devices; empty: the system's store alone.
  std::string CAFile;

  // The base rows, then "Targets": the targets in order, trailing unused
  // ones left out; then "CAFile" when set.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// How long a request may go without a byte moving, unless the context's
// ReadTimeout says otherwise.
inline constexpr int cWebhooksReadTimeout = 10000;  // ms
// A target's reply counts by its status alone: its body is dropped as it
// comes, and one longer than this ends there (a server sending without end
// holds its request no longer than these bytes take).
inline constexpr size_t cWebhooksReplyLimit = 64u << 10;  // bytes

class TWebhooksConnection final
    : public TConnectionOf<TWebhooksConnectionConfigData, TBaseRequestConnection> {
public:
  TWebhooksConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  void Send(const TWebhookTarget& iTarget, const TSetParameterInfo& iInfo);

  const int fReadTimeout;  // ms
};
