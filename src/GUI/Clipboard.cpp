/*
 * Puts program data on the system clipboard under named formats and reads it back. A writer
 * gathers every format in one QMimeData that it owns until Close hands it to the clipboard in a
 * single call. The readers look up a format on the current clipboard and decode it as UTF-8.
 */
#include "GUI/Clipboard.h"

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Storage/PersistentStorage.h"
#include "GUI/GuiShared.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <fmt/printf.h>

QString ClipboardRegisterFormat(std::string_view iName)
{
  return ToQString(iName);
}

TClipboardWriter::TClipboardWriter() : fData(std::make_unique<QMimeData>()) {}

TClipboardWriter::~TClipboardWriter()
{
  if (!fData) return;
  try {
    // Errors are swallowed here because a destructor must not throw.
    Close();
  } catch (...) {
  }
}

void TClipboardWriter::SetText(std::string_view iFormat, std::string_view iText)
{
  fData->setData(ClipboardRegisterFormat(iFormat), QByteArray(iText.data(), static_cast<qsizetype>(iText.size())));
}

void TClipboardWriter::SetPlainText(std::string_view iText)
{
  fData->setText(ToQString(iText));
}

void TClipboardWriter::SetJSON(std::string_view iFormat, const IPersistentArrayPtr& iArray)
{
  const std::string text = iArray->AsJSon(true, false);
  // The same JSON text goes under the named format and, as plain text, to other programs.
  SetText(iFormat, text);
  SetPlainText(text);
}

void TClipboardWriter::Close()
{
  // After the first Close the data is released, so a second Close, or the destructor, does
  // nothing.
  if (!fData) return;
  // The clipboard takes ownership of the data.
  QGuiApplication::clipboard()->setMimeData(fData.release());
}

bool ClipboardHasFormat(std::string_view iFormat)
{
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  // The clipboard may hold no data at all, which counts as not having the format.
  return data && data->hasFormat(ClipboardRegisterFormat(iFormat));
}

std::string ClipboardGetText(std::string_view iFormat)
{
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  const QString format = ClipboardRegisterFormat(iFormat);
  if (!data || !data->hasFormat(format)) throw EMessage(fmt::sprintf("Cannot read clipboard data: %d", 0));
  // Through QString, so that bytes that are no UTF-8 become U+FFFD.
  return FromQString(QString::fromUtf8(data->data(format)));
}

std::string ClipboardGetPlainText()
{
  return FromQString(QGuiApplication::clipboard()->text());
}

IPersistentStoragePtr ClipboardGetJSON(std::string_view iFormat)
{
  return ParsePersistentStorage(ClipboardGetText(iFormat));
}
