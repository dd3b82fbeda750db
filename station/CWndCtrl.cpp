#include "station/CWndCtrl.h"

#include "station/CWndManage.h"

#include <QEvent>
#include <QFont>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

VideoArea::VideoArea(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
        std::lock_guard lock(mutex_);
        if (fresh_) {
            fresh_ = false;
            update();
        }
    });
    timer->start(40);
}

void VideoArea::SetLatestFrame(QImage frame)
{
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
    fresh_ = true;
}

void VideoArea::FrameSink(void*, const uint8_t* pixels, int width, int height, int stride, int, void* user)
{
    if (user == nullptr || pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return;
    }
    QImage view(pixels, width, height, stride, QImage::Format_ARGB32);
    static_cast<VideoArea*>(user)->SetLatestFrame(view.copy());
}

bool VideoArea::HasPicture()
{
    std::lock_guard lock(mutex_);
    return !latest_.isNull();
}

void VideoArea::Blank()
{
    {
        std::lock_guard lock(mutex_);
        latest_ = QImage();
        fresh_ = false;
    }
    shown_ = QImage();
    update();
}

void VideoArea::paintEvent(QPaintEvent*)
{
    {
        std::lock_guard lock(mutex_);
        if (!latest_.isNull()) {
            shown_ = latest_;
        }
    }
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!shown_.isNull()) {
        p.drawImage(rect(), shown_);
    }
}

CWndCtrl::CWndCtrl(int index, int row, int col, CWndManage* owner, QWidget* parent)
    : QFrame(parent), index_(index), row_(row), col_(col), owner_(owner), video_(new VideoArea(this)),
      list_(new QListWidget(this))
{
    QFont font = list_->font();
    font.setPixelSize(15);
    font.setWeight(QFont::Light);
    list_->setFont(font);
    QPalette pal = list_->palette();
    pal.setColor(QPalette::Base, QColor(232, 232, 232));
    pal.setColor(QPalette::Text, QColor(255, 69, 0));
    list_->setPalette(pal);
    list_->setFrameShape(QFrame::NoFrame);
    list_->installEventFilter(this);
    video_->installEventFilter(this);
    setAutoFillBackground(true);
}

void CWndCtrl::LayoutInside()
{
    const QRect r = contentsRect();
    if (fullView_) {
        video_->setGeometry(r);
        list_->hide();
        return;
    }
    const int videoHeight = r.height() * 6 / 10;
    video_->setGeometry(r.left() + 2, r.top() + 2, r.width() - 4, videoHeight);
    list_->setGeometry(r.left() + 2, r.top() + 2 + videoHeight + 3, r.width() - 4, r.height() - videoHeight - 7);
    list_->show();
}

void CWndCtrl::SetSelected(bool selected)
{
    selected_ = selected;
    update();
}

void CWndCtrl::SetFullView(bool full)
{
    fullView_ = full;
    LayoutInside();
}

void CWndCtrl::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setPen(QPen(selected_ ? QColor(255, 0, 0) : QColor(236, 233, 216), 2));
    p.drawRect(rect().adjusted(1, 1, -1, -1));
}

void CWndCtrl::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    LayoutInside();
}

void CWndCtrl::mousePressEvent(QMouseEvent* event)
{
    owner_->SelectWindow(index_);
    QFrame::mousePressEvent(event);
}

void CWndCtrl::mouseDoubleClickEvent(QMouseEvent*)
{
    owner_->WindowDoubleClicked(index_);
}

bool CWndCtrl::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == list_ && event->type() == QEvent::FocusIn) {
        owner_->SelectWindow(index_);
    }
    if (watched == video_ && event->type() == QEvent::MouseButtonPress) {
        owner_->SelectWindow(index_);
    }
    if (watched == video_ && event->type() == QEvent::MouseButtonDblClick) {
        owner_->WindowDoubleClicked(index_);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}
