// Waiting for the events of an API action: the reply is written only once
// the GUI event queues have processed the action's event group.

#include "api/ApiResponse.h"

#include <QCoreApplication>
#include <QPointer>

#include "api/GuiEventWaiter.h"
#include "kernel/Logging.h"
#include "platform/qhttp/QHttpResponse.h"
#include "sync/GenerateEvent.h"

Cont<QByteArray> CApiResponse::queueEventsAndWait(CGenerateEvent &generator)
{
    // Queueing starts a new group: the ID is read first, and the waiter
    // listens before anything is queued.
    const QByteArray groupID = generator.getEventGroupGlobalID();
    CGuiEventWaiter *waiter = new CGuiEventWaiter(groupID);
    if (generator.queueEvents().isEmpty()) {
        waiter->setTimeoutAction(nullptr);
        waiter->deleteLater();
        return jsonErrorCont<QByteArray>(
            AE_InternalError, QCoreApplication::translate("CJsonApi", "Failed to queue events"));
    }
    const QPointer<CApiResponse> self(this);
    waiter->setTimeoutAction([self]() {
        if (self)
            self->writeVariantResult(self->jsonError(AE_TemporarilyUnavailable,
                                         QCoreApplication::translate(
                                             "CJsonApi", "Timed out waiting for the change to be applied")))
                .evalCont();
    });
    return waiter->getCont(response());
}
