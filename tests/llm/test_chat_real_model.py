"""Both chat clients against a real model behind a real server (small models, short answers).

Only the protocol is checked: the answer's kind, the usage count and what was sent, never the wording.
"""

from __future__ import annotations

import pytest

from tarnwick.llm.unified import varnix, zantor

TEXT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
VISION_MODEL = "HuggingFaceTB/SmolVLM-256M-Instruct"


@pytest.fixture
def closing():
    """Closes the clients' connection pools after the test (the server keeps connections alive)."""
    clients = []
    yield clients.append
    for client in clients:
        client.client.close()


def test_zantor_chats_with_a_real_model(model_server, monkeypatch, closing) -> None:
    monkeypatch.setenv("TARNWICK_LLM_MODEL", TEXT_MODEL)
    client = zantor.Zantor("no-key", model_server.base_url)
    closing(client)
    messages = [{"role": "user", "content": "Say hello in one word."}]
    assert isinstance(client.chat(messages, max_tokens=6, temperature=0), str)
    answer = client.chat(
        [{"role": "user", "content": 'Reply with {"ok": true}'}], json_mode=True, max_tokens=12
    )
    assert isinstance(answer, str)
    response = client.client.chat.completions.create(model=TEXT_MODEL, messages=messages, max_tokens=4)
    usage = response.usage
    assert client.get_usage(response) == usage.total_tokens > 0
    assert usage.total_tokens == usage.prompt_tokens + usage.completion_tokens


def test_varnix_sends_a_local_image_inline_to_a_real_model(
    model_server, image_server, log_records, monkeypatch: pytest.MonkeyPatch, closing
) -> None:
    monkeypatch.setenv("TARNWICK_LLM_MODEL", VISION_MODEL)
    client = varnix.Varnix("no-key", model_server.base_url)
    closing(client)
    messages = [
        {
            "role": "user",
            "content": [
                {"type": "text", "text": "What colour is this picture?"},
                {"type": "image_url", "image_url": {"url": image_server.url("/photo.jpg")}},
            ],
        }
    ]
    answer = client.chat(messages, max_tokens=6)
    assert isinstance(answer, str)
    assert len(image_server.hits("/photo.jpg")) == 1
    sent = [r["message"] for r in log_records if r["message"].startswith("messages:")]
    assert (
        len(sent) == 1
        and "data:image/png;base64," in sent[0]
        and image_server.url("/photo.jpg") not in sent[0]
    )
