#pragma once

#include <functional>

class QDialog;
class QHBoxLayout;

// The station's "确定" / "取消" row at the right of a dialog: "确定" (object name "ok") is the
// default button and runs onOk; "取消" ("cancel") rejects the dialog.
QHBoxLayout* OkCancelRow(QDialog& dialog, const std::function<void()>& onOk);
