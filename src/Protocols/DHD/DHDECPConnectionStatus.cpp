/*
 * Adds a Logic Wall tab to the connection status form and keeps it in step with the base form's
 * parameter cache. The wall's cells are bound at construction to the parameter IDs logic/1 up to
 * the logic count. The first fill passes every cached parameter's info, and its state when the
 * value is known. Later declare and state-change messages for this connection go to the wall only
 * after that fill, since before it the cache holds them and the fill delivers them.
 */
#include "Protocols/DHD/DHDECPConnectionStatus.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "GUI/ParameterWall.h"
#include "Protocols/DHD/DHDECPProtocol.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

TLogicWallStatusForm::TLogicWallStatusForm(QWidget* iParent, TEngine& iEngine, TGuiMessageRouter& iRouter,
                                           std::string iConnectionID)
    : TBaseConnectionStatusForm(iParent, iEngine, iRouter, iConnectionID)
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(8, 8, 8, 8);
  fLogicWall = new TParameterWall(page, cWallSize, cWallSize, iConnectionID);
  layout->addWidget(fLogicWall);
  pcMain->addTab(page, QStringLiteral("Logic Wall"));
  for (int n = 1; n <= cDHDECPLogicCount; ++n) fLogicWall->SetParameter(n, fmt::format("logic/{}", n));
}

void TLogicWallStatusForm::ParametersLoaded(const std::vector<TParameterCacheItem>& iItems)
{
  TBaseConnectionStatusForm::ParametersLoaded(iItems);
  for (const TParameterCacheItem& item : iItems) {
    fLogicWall->ParameterInfoReceived(item.Info);
    if (item.State.ValueKnown) fLogicWall->ParameterStateReceived(item.Info.ID, item.State);
  }
}

void TLogicWallStatusForm::ReceiverDeclareParameter(const TDeclareParameterMessage& iMessage)
{
  TBaseConnectionStatusForm::ReceiverDeclareParameter(iMessage);
  // Before the first fill the cache holds it for the wall as well.
  if (ParametersFilled() && iMessage.Connection == ConnectionID()) fLogicWall->ParameterInfoReceived(iMessage.Info);
}

void TLogicWallStatusForm::ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage)
{
  TBaseConnectionStatusForm::ReceiverParameterStateChange(iMessage);
  if (ParametersFilled() && iMessage.Connection == ConnectionID())
    fLogicWall->ParameterStateReceived(iMessage.Parameter, iMessage.State);
}
