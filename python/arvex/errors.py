"""The exceptions and warnings of the Arvex front end."""


class ArvexError(Exception):
    """Base of every error the front end raises."""


class GraphError(ArvexError, ValueError):
    """A graph that arvex-core would refuse, caught while it is being built or read."""


class GraphWarning(UserWarning):
    """Something the graph file format allows but that is usually a mistake."""


class CoreNotFoundError(ArvexError, FileNotFoundError):
    """No arvex-core program could be found."""


class RunError(ArvexError):
    """arvex-core ended with a failure; the message is the program's own."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result

    @property
    def status(self):
        return None if self.result is None else self.result.status
