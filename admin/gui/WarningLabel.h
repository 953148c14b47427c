#pragma once
// The line that says why something was refused or failed (an address the wizard or the account page will not take,
// a start of the service that failed): dark red, wrapped, from the top left of its place. User-interface thread
// only.
#include <QColor>
#include <QLabel>
#include <QPalette>

inline QLabel* NewWarningLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette warning = label->palette();
    warning.setColor(QPalette::WindowText, QColor(170, 0, 0));
    label->setPalette(warning);
    return label;
}
