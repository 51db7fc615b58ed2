"""vemo C++ extension - Spout 2.007 bindings for Python

Shares OpenGL textures between processes of one user, frame by frame. Every
method works on textures of the OpenGL context current on the calling thread.
"""
import typing

__version__: str

class SenderWrapper:
    """Publishes a texture of the caller's under a sender name."""

    def __init__(self, name: str, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex) -> None:
        """Create a Spout sender.

        Raises RuntimeError for an empty name or a width or height below 1.
        """
    def send_texture(self, texture_id: typing.SupportsInt | typing.SupportsIndex) -> bool:
        """Send OpenGL texture via Spout.

        Always returns True; raises ValueError for texture id 0 and
        RuntimeError when the frame could not be published.
        """
    def release(self) -> None:
        """Release sender resources; safe to call again."""
    def get_fps(self) -> float:
        """Get current FPS (from the interval between the two latest sends)."""
    def get_last_send_time_ms(self) -> float:
        """Get last send time in milliseconds."""
    def get_name(self) -> str:
        """Get sender name."""
    def get_width(self) -> int:
        """Get texture width."""
    def get_height(self) -> int:
        """Get texture height."""

class ReceiverWrapper:
    """Receives the frames of one sender, or of the active sender, into a texture."""

    def __init__(self, sender_name: str = "") -> None:
        """Create a Spout receiver; without a name it follows the active sender."""
    def receive_texture(self, texture_id: typing.SupportsInt | typing.SupportsIndex) -> tuple[int, int]:
        """Receive texture from Spout sender.

        Returns the sender's (width, height). When that differs from the
        texture's size nothing is copied and is_updated() stays True:
        reallocate the texture and receive again. Raises ValueError for
        texture id 0 and RuntimeError when no frame could be received.
        """
    def is_updated(self) -> bool:
        """Check if new frame is available."""
    def select_sender(self, name: str) -> None:
        """Connect to a different sender; raises ValueError for an empty name."""
    def get_sender_list(self) -> list[str]:
        """Get list of available senders."""
    def get_active_sender(self) -> str:
        """Get active sender name."""
    def get_width(self) -> int:
        """Get texture width."""
    def get_height(self) -> int:
        """Get texture height."""
    def get_last_receive_time_ms(self) -> float:
        """Get last receive time in milliseconds."""
    def is_initialized(self) -> bool:
        """Check if receiver was successfully initialized."""
    def query_sender_info(self) -> bool:
        """Query sender dimensions without receiving frames."""
