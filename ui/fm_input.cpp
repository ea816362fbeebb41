#include "fm_input.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "custom_public.h"
#include "ui_fonts.h"

namespace tandra::ui {

namespace {
constexpr int kClientWidth = 380;
constexpr int kClientHeight = 155;
constexpr int kLineStep = 19;
}  // namespace

TFmInput::TFmInput(QWidget* owner) : QDialog(owner) {
  setWindowTitle("Input");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(WindowFont());
  setFixedSize(kClientWidth, kClientHeight);

  // Panel2: inner border 8, in the colour of a text field (white in a light
  // theme), so that the prompt has its text colour on it in any theme.
  auto* info_area = new QFrame(this);
  info_area->setObjectName("Panel2");
  info_area->setGeometry(0, 0, kClientWidth, 55);
  info_area->setAutoFillBackground(true);
  info_area->setBackgroundRole(QPalette::Base);
  info_area->setForegroundRole(QPalette::Text);
  info_ = new QPlainTextEdit(info_area);  // Memo1 inside Panel4 (border 3), in its parent's colours
  info_->setObjectName("Memo1");
  info_->setGeometry(8 + 3, 8 + 3, kClientWidth - 2 * 11, 55 - 2 * 11);
  info_->setReadOnly(true);
  info_->setFrameShape(QFrame::NoFrame);
  info_->setFocusPolicy(Qt::NoFocus);
  info_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  info_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  info_->setPlainText("INFO\n");
  info_->viewport()->setBackgroundRole(QPalette::Base);

  edit_ = new QLineEdit("Edit1", this);
  edit_->setObjectName("Edit1");
  edit_->setGeometry(104, 55 + 14, 150, 18);
  edit_->installEventFilter(this);  // Alt+letter types nothing

  auto* line = new QFrame(this);  // BevelBottom
  line->setObjectName("BevelBottom");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  ok_ = new QPushButton("确 定", this);
  ok_->setObjectName("BtnOk");
  // OK is the default button: Enter in the edit box confirms. Cancel takes
  // Enter while it has the focus.
  ok_->setAutoDefault(true);
  ok_->setDefault(true);
  cancel_ = new QPushButton("取 消", this);
  cancel_->setObjectName("BtnCancel");
  cancel_->setAutoDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Tab runs from the edit box to OK to Cancel and back to the edit box.
  setTabOrder(edit_, ok_);
  setTabOrder(ok_, cancel_);
  setTabOrder(cancel_, edit_);
  // The button bar (Panel1, 48 high) stays at the bottom, the buttons at its right.
  bevel_ = line;
  PlaceButtonBar();
}

void TFmInput::PlaceButtonBar() {
  const int bar_top = height() - 48;
  bevel_->setGeometry(0, bar_top, width(), 4);
  ok_->setGeometry(width() - (kClientWidth - 194), bar_top + 14, 75, 25);
  cancel_->setGeometry(width() - (kClientWidth - 290), bar_top + 14, 75, 25);
}

void TFmInput::SetInfoText(const QString& text) {
  info_->setPlainText(text);
  const int lines = text.isEmpty() ? 1 : static_cast<int>(text.split('\n').size());
  if (lines >= 2) setFixedSize(width(), height() + (lines - 1) * kLineStep);
  PlaceButtonBar();
}

bool TFmInput::Execute(const QString& caption, const QString& prompt, const QString& initial, QString& value,
                       QWidget* owner) {
  TFmInput dialog(owner);
  dialog.setWindowTitle(caption);
  dialog.SetInfoText(prompt);
  dialog.edit_->setText(initial);
  dialog.edit_->move(24, dialog.edit_->y());  // over Label1's place
  dialog.edit_->selectAll();
  dialog.edit_->setFocus();
  if (dialog.exec() != QDialog::Accepted) return false;
  value = dialog.edit_->text();
  return true;
}

bool TFmInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::KeyPress &&
      TFmCustomPublic::AltKeyPress(static_cast<QKeyEvent*>(event))) {
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tandra::ui
