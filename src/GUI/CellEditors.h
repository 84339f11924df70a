#pragma once
// In-place editors for grid cells, as item delegates of a view:
// - TInputAndButtonEditLink: a text box with a "..." button; subclasses say
//   what "..." does (ButtonClick) and may adjust the box (PrepareEdit).
// - TComboBoxEditLink: an editable combo box with fixed suggestions.
// - TComboListBoxEditLink: a drop-down list that only takes listed values
//   (a cell text that is not listed selects nothing and is stored as empty).
// Enter accepts (the text goes to the cell through the model's setData, so
// the owner's dataChanged handling sees it); Esc keeps the old cell text.

#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QToolButton>

#include <QComboBox>

class TInputAndButtonEditLink : public QStyledItemDelegate {
  Q_OBJECT
public:
  explicit TInputAndButtonEditLink(QObject* iParent = nullptr);

  QWidget* createEditor(QWidget* iParent, const QStyleOptionViewItem& iOption,
                        const QModelIndex& iIndex) const override;
  void setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const override;
  void setModelData(QWidget* iEditor, QAbstractItemModel* iModel, const QModelIndex& iIndex) const override;
  void updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                            const QModelIndex& iIndex) const override;

  // The controls of the editor that is open (null while none is).
  QWidget* Panel() const { return fPanel; }
  QLineEdit* Edit() const { return fEdit; }
  QToolButton* Button() const { return fButton; }

protected:
  // After the box got the cell's text; a subclass may adjust fEdit.
  virtual void PrepareEdit(const QModelIndex& iIndex);
  // "..." was clicked; nothing here.
  virtual void ButtonClick();

  mutable QPointer<QWidget> fPanel;
  mutable QPointer<QLineEdit> fEdit;
  mutable QPointer<QToolButton> fButton;
};

class TComboBoxEditLink : public QStyledItemDelegate {
  Q_OBJECT
public:
  static constexpr int cDropDownWidth = 300;
  static constexpr int cMaxVisibleItems = 24;

  // iItemsText: the suggestions, one per line.
  explicit TComboBoxEditLink(const QString& iItemsText, QObject* iParent = nullptr);

  QWidget* createEditor(QWidget* iParent, const QStyleOptionViewItem& iOption,
                        const QModelIndex& iIndex) const override;
  void setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const override;
  void setModelData(QWidget* iEditor, QAbstractItemModel* iModel, const QModelIndex& iIndex) const override;
  void updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                            const QModelIndex& iIndex) const override;

  // The combo box of the editor that is open (null while none is).
  QComboBox* ComboBox() const { return fComboBox; }

protected:
  virtual void PrepareEdit(QComboBox& ioComboBox, const QModelIndex& iIndex) const;

  QStringList fItems;
  mutable QPointer<QComboBox> fComboBox;
};

class TComboListBoxEditLink : public TComboBoxEditLink {
  Q_OBJECT
public:
  using TComboBoxEditLink::TComboBoxEditLink;
  void setModelData(QWidget* iEditor, QAbstractItemModel* iModel, const QModelIndex& iIndex) const override;

protected:
  void PrepareEdit(QComboBox& ioComboBox, const QModelIndex& iIndex) const override;
};
