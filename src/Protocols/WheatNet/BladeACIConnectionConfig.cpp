/*
 * Provides the WheatNet dialogs: a "Retrieve from Device" job that sends "<SYS?>" over a link of
 * its own and passes the parsed reply to the form, and the blade form with its two logic-port
 * grids. Each TBladeLogicGrid edits, through a span, the form's own copy of one port array. DoLoad
 * copies the configuration into those copies and fills the grids, cell edits write into the
 * copies, and DoSave commits the cell being edited and copies the arrays back. The count boxes
 * decide which rows are drawn grey and whether the hint above each grid shows. The flag fFilling
 * keeps the grid's own writes from being read back as user edits.
 */
#include "Protocols/WheatNet/BladeACIConnectionConfig.h"

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "GUI/CellEditors.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/printf.h>

namespace {

// Used both as the job's overall time limit and as the connect time-out passed to ConnectTCPLink.
constexpr int cRetrieveTimeoutMs = 10000;

// The integer in a box; 0 when it holds none.
int32_t IntegerOrZero(const QLineEdit* iBox)
{
  int32_t value = 0;
  // A failed conversion gives 0, so an empty box or one holding "abc" counts as no ports; a
  // negative number passes through and is clamped by UpdateEffectiveCounts.
  return TryTextToInt32(FromQString(iBox->text()), value) ? value : 0;
}

// Joins the captions one per line, the form in which the list is handed to TComboListBoxEditLink
// below.
QString Captions(const std::vector<std::string>& iCaptions)
{
  QStringList list;
  for (const std::string& caption : iCaptions) list << ToQString(caption);
  return list.join('\n');
}

QTableWidget* NewLogicGrid(int iRows, QObject* iParent)
{
  // The grid gets no parent here; it takes one when PageWith puts it into the page's layout, while
  // the two delegates are owned by iParent.
  auto* grid = new QTableWidget(iRows, 4);
  grid->setHorizontalHeaderLabels({QStringLiteral("#"), QStringLiteral("Mode"), QStringLiteral("Direction"),
                                   QStringLiteral("Description")});
  grid->verticalHeader()->hide();
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Moving the focus to an editable cell starts editing it.
  grid->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  grid->horizontalHeader()->setStretchLastSection(true);
  // Mode and Direction cells are edited by a list of the enumeration's captions; the chosen
  // caption text lands in the cell, and CellChanged maps it back through CaptionIndex.
  grid->setItemDelegateForColumn(TBladeLogicGrid::colMode,
                                 new TComboListBoxEditLink(Captions(TEnum<TSlioMode>::GetCaptions()), iParent));
  grid->setItemDelegateForColumn(TBladeLogicGrid::colDirection,
                                 new TComboListBoxEditLink(Captions(TEnum<TSlioDirection>::GetCaptions()), iParent));
  return grid;
}

// A page with a grid and, above it, the hint shown while the grid's count is 0.
QWidget* PageWith(QLabel* iHint, QWidget* iContent)
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  iHint->setWordWrap(true);
  layout->addWidget(iHint);
  layout->addWidget(iContent);
  return page;
}

// The position of a caption in the enumeration's caption list (-1: none).
template <class T>
int CaptionIndex(const QString& iCaption)
{
  // The caption's position is used as the enumeration's ordinal; -1 makes TryFromOrd in
  // CellChanged fail, and the port then keeps its value.
  const std::vector<std::string> captions = TEnum<T>::GetCaptions();
  for (size_t i = 0; i < captions.size(); ++i)
    if (ToQString(captions[i]) == iCaption) return static_cast<int>(i);
  return -1;
}

} // namespace

QPushButton* AddRetrieveButton(QGroupBox* ioGroup)
{
  auto* button = new QPushButton(QStringLiteral("Retrieve from Device"));
  button->setObjectName(QStringLiteral("btnRetrieveProperties"));
  // The cast relies on the group's rows forming a QFormLayout; the empty label puts the button in
  // the field column.
  static_cast<QFormLayout*>(ioGroup->layout())->addRow(QString(), button);
  return button;
}

TDeviceJob WheatNetDevicePropertiesJob(const QString& iHost, const QString& iPort,
                                       std::function<void(const TWNIPMessage&)> iFill)
{
  TDeviceJob job;
  // Host and port are read from the boxes when the job is built; a port that is no number raises
  // here, before any connection is tried.
  job.Host = FromQString(iHost.trimmed());
  job.Port = PortFromText(iPort);
  job.Timeout = std::chrono::milliseconds(cRetrieveTimeoutMs);
  // Work captures its own copies of host, port and iFill and returns a closure; the header states
  // iFill runs on the GUI thread, while the link exists only inside Work.
  job.Work = [host = job.Host, port = job.Port, fill = std::move(iFill)](std::stop_token iStop) -> TDeviceJob::TApply {
    const std::unique_ptr<TTCPLink> link =
        ConnectTCPLink(host, port, cRetrieveTimeoutMs, 0, std::move(iStop));  // the action's limit ends the read
    // One query, one line read: a reply such as "<SYS?SLIO:16,LIO:8,UMIX:2>" makes
    // FillDeviceProperties set the three count boxes to 16, 8 and 2.
    link->WriteLn("<SYS?>");
    const std::string reply = link->ReadLn();
    // A reply that does not parse is shown and fills nothing: empty boxes
    // would be saved as no ports at all.
    TWNIPMessage message;
    try {
      message = TWNIPMessage::Parse(reply);
    } catch (const std::exception& e) {
      // Both parser exceptions derive from std::exception; the raw reply follows after a blank
      // line so the user sees exactly what came back.
      throw EDeviceReplyError(fmt::sprintf("Error: Unable to parse reply: %s\r\n\r\n%s", e.what(), reply));
    }
    // Only the parsed message and iFill are kept; the link is destroyed when Work returns, before
    // the boxes are filled.
    return [message, fill] { fill(message); };
  };
  return job;
}

// ---------------------------------------------------------------------------
// TBladeLogicGrid

TBladeLogicGrid::TBladeLogicGrid(QTableWidget* iGrid, std::span<TBladeLogicConfig> iPorts)
    : fGrid(iGrid), fPorts(iPorts)
{
  // The connection uses fGrid as its context, so it ends when the grid widget is destroyed.
  QObject::connect(fGrid, &QTableWidget::itemChanged, fGrid, [this](QTableWidgetItem* iItem) { CellChanged(iItem); });
}

void TBladeLogicGrid::Fill()
{
  // Set while cells are created so that any itemChanged these writes raise is not taken as an edit
  // by CellChanged.
  fFilling = true;
  const auto editable = [](const QString& iText) {
    auto* item = new QTableWidgetItem(iText);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    return item;
  };
  for (size_t row = 0; row < fPorts.size(); ++row) {
    const TBladeLogicConfig& port = fPorts[row];
    const int r = static_cast<int>(row);
    // The number column lacks ItemIsEditable and shows 1-based ports: row 0 shows "1".
    auto* number = new QTableWidgetItem(QString::number(r + 1));
    number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    fGrid->setItem(r, colNumber, number);
    fGrid->setItem(r, colMode, editable(ToQString(TEnum<TSlioMode>::ToCaption(port.Mode))));
    fGrid->setItem(r, colDirection, editable(ToQString(TEnum<TSlioDirection>::ToCaption(port.Direction))));
    fGrid->setItem(r, colDescription, editable(ToQString(port.Description)));
  }
  fFilling = false;
}

void TBladeLogicGrid::SetEffectiveCount(int iCount)
{
  // setForeground changes item data and so raises itemChanged; the flag keeps CellChanged from
  // reparsing every cell.
  fFilling = true;
  const QPalette palette = fGrid->palette();
  for (int row = 0; row < fGrid->rowCount(); ++row) {
    // With a count of 16, rows 0 to 15 use the active text colour and rows 16 to 191 the disabled
    // one; grey rows stay editable.
    const QBrush brush = row >= iCount ? palette.brush(QPalette::Disabled, QPalette::Text)
                                       : palette.brush(QPalette::Active, QPalette::Text);
    for (int column = 0; column < fGrid->columnCount(); ++column)
      if (QTableWidgetItem* item = fGrid->item(row, column)) item->setForeground(brush);
  }
  fFilling = false;
}

void TBladeLogicGrid::CellChanged(QTableWidgetItem* iItem)
{
  // Edits go straight into the form's copy through the span; the configuration changes only in
  // DoSave.
  if (fFilling || !iItem || iItem->row() < 0 || static_cast<size_t>(iItem->row()) >= fPorts.size()) return;
  TBladeLogicConfig& port = fPorts[static_cast<size_t>(iItem->row())];
  switch (iItem->column()) {
    case colMode: {
      TSlioMode mode = port.Mode;
      // Text matching no caption leaves the port's mode as it was.
      if (TEnum<TSlioMode>::TryFromOrd(CaptionIndex<TSlioMode>(iItem->text()), mode)) port.Mode = mode;
      break;
    }
    case colDirection: {
      TSlioDirection direction = port.Direction;
      if (TEnum<TSlioDirection>::TryFromOrd(CaptionIndex<TSlioDirection>(iItem->text()), direction))
        port.Direction = direction;
      break;
    }
    // The description is taken verbatim and may be empty.
    case colDescription: port.Description = FromQString(iItem->text()); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TBladeACIConnectionConfigForm

TBladeACIConnectionConfigForm::TBladeACIConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseWheatNetConnectionConfigForm<TBladeACIConnectionConfigData>(iParent, iEnvironment, iConfigData, iIsNew)
{
  edSLIOCount = SettingControlAs<QLineEdit>("SLIOCount");
  edLIOCount = SettingControlAs<QLineEdit>("LIOCount");
  edUtilityMixerCount = SettingControlAs<QLineEdit>("UtilityMixerCount");
  // The grids always have the full port ranges as rows; the counts only change colours and the
  // hints.
  vstSLIOConfig = NewLogicGrid(cBladeSLIOPorts, this);
  vstLIOConfig = NewLogicGrid(cBladeLIOPorts, this);
  lblSLIOHint = new QLabel(QStringLiteral("Set the SLIO count first (page \"General\", or \"Retrieve from Device\")."));
  lblLIOHint = new QLabel(QStringLiteral("Set the LIO count first (page \"General\", or \"Retrieve from Device\")."));
  tsSLIO = PageWith(lblSLIOHint, vstSLIOConfig);
  tsLIO = PageWith(lblLIOHint, vstLIOConfig);
  // SLIO and LIO are inserted where the MQTT page was, which moves it behind them.
  const int bridgePage = pcMain->indexOf(tsMQTT);
  pcMain->insertTab(bridgePage, tsSLIO, QStringLiteral("SLIO"));
  pcMain->insertTab(bridgePage + 1, tsLIO, QStringLiteral("LIO"));
  // The spans point at the form's member arrays, so DoLoad's whole-array assignments change the
  // contents in place and leave the spans valid.
  fSLIOGrid = std::make_unique<TBladeLogicGrid>(vstSLIOConfig, fSLIOConfig);
  fLIOGrid = std::make_unique<TBladeLogicGrid>(vstLIOConfig, fLIOConfig);
  // The colours and hints follow each keystroke in the count boxes.
  connect(edSLIOCount, &QLineEdit::textChanged, this, [this] { UpdateEffectiveCounts(); });
  connect(edLIOCount, &QLineEdit::textChanged, this, [this] { UpdateEffectiveCounts(); });
}

TBladeACIConnectionConfigForm::~TBladeACIConnectionConfigForm() = default;

void TBladeACIConnectionConfigForm::DoLoad()
{
  TBaseWheatNetConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TBladeACIConnectionConfigData>();
  fSLIOConfig = data.SLIOConfig;
  fLIOConfig = data.LIOConfig;
  // Fill replaces every item, dropping the grey colours, so UpdateEffectiveCounts must come after
  // both fills.
  fSLIOGrid->Fill();
  fLIOGrid->Fill();
  UpdateEffectiveCounts();
}

void TBladeACIConnectionConfigForm::DoSave()
{
  // A cell still being edited counts: leaving it commits the edit.
  for (QTableWidget* grid : {vstSLIOConfig, vstLIOConfig}) grid->setCurrentIndex(QModelIndex());
  TBaseWheatNetConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TBladeACIConnectionConfigData>();
  // The whole arrays are copied, including ports beyond the counts.
  data.SLIOConfig = fSLIOConfig;
  data.LIOConfig = fLIOConfig;
}

void TBladeACIConnectionConfigForm::FillDeviceProperties(const TWNIPMessage& iReply)
{
  // A key missing from the reply or sent without a value leaves the box empty, which IntegerOrZero
  // reads as 0 so the hint shows; each setText raises textChanged and updates the grids.
  edSLIOCount->setText(ToQString(iReply.GetParameterValue("SLIO", "")));
  edLIOCount->setText(ToQString(iReply.GetParameterValue("LIO", "")));
  edUtilityMixerCount->setText(ToQString(iReply.GetParameterValue("UMIX", "")));
}

void TBladeACIConnectionConfigForm::UpdateEffectiveCounts()
{
  // For example "200" becomes 192, "-3" becomes 0 and an empty box becomes 0.
  const int slio = std::clamp(IntegerOrZero(edSLIOCount), 0, cBladeSLIOPorts);
  const int lio = std::clamp(IntegerOrZero(edLIOCount), 0, cBladeLIOPorts);
  fSLIOGrid->SetEffectiveCount(slio);
  fLIOGrid->SetEffectiveCount(lio);
  // The hint only appears at zero; the grid stays visible and editable either way.
  lblSLIOHint->setVisible(slio == 0);
  lblLIOHint->setVisible(lio == 0);
}
